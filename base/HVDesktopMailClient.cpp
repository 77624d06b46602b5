/*
 * Finds the desktop's mailto applications and turns each into a client that sends through
 * xdg-email. installedClients() lists the desktop files of each data folder with collect(),
 * filters them with parseEntry(), resolves their programs with findProgram() and marks the one
 * whose identifier defaultClientID() answers. For a client that is not the default, mailerValue()
 * builds the command that extraEnvironment() offers as MAILER, and deliverMessage() refuses to
 * send when no such command can be made.
 */
#include "base/HVDesktopMailClient.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <unistd.h>

#include "base/Format.h"
#include "base/HVTask.h"

namespace {

constexpr const char* kMailtoType = "x-scheme-handler/mailto";
// Bounds of the walk over the applications folders.
constexpr int kMaximumDepth = 4;
// Counts the desktop files collected from one data folder, as each folder starts with a new list.
constexpr size_t kMaximumEntries = 20000;
// Checked before a file is read, which bounds the memory one entry can take.
constexpr uintmax_t kMaximumEntrySize = 256 * 1024;

// Empty pieces in the middle are kept, but a closing separator adds none: "a::b" gives "a", "",
// "b", and "a;" gives just "a". Empty text gives no pieces.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> out;
    std::string piece;
    std::istringstream in(text);
    while (std::getline(in, piece, separator)) out.push_back(piece);
    return out;
}

std::string trimmed(const std::string& s) {
    const size_t a = s.find_first_not_of(" \t\r\n");
    // Text that is all blanks must leave here, since substr throws when its start lies past the
    // end.
    if (a == std::string::npos) return {};
    return s.substr(a, s.find_last_not_of(" \t\r\n") - a + 1);
}

// A string value's escapes: \s \n \t \r \\.
std::string unescaped(const std::string& value) {
    std::string out;
    for (size_t i = 0; i < value.size(); i++) {
        // A backslash that ends the value has nothing to escape and is kept as it is.
        if (value[i] != '\\' || i + 1 == value.size()) {
            out += value[i];
            continue;
        }
        switch (value[++i]) {
            case 's': out += ' '; break;
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case '\\': out += '\\'; break;
            // An unknown escape keeps its backslash. Exec relies on this: a backslash before a
            // double quote passes through here whole and is resolved later by splitExec().
            default: out += '\\'; out += value[i]; break;
        }
    }
    return out;
}

std::vector<std::string> defaultDataFolders() {
    std::vector<std::string> folders;
    const char* home = std::getenv("XDG_DATA_HOME");
    // An unset, empty or relative XDG_DATA_HOME falls back to .local/share under HOME. This folder
    // is added before the system ones, which lets the user's entries win in installedClients().
    if (home && *home == '/')
        folders.push_back(home);
    else if (const char* h = std::getenv("HOME"); h && *h == '/')
        folders.push_back(std::string(h) + "/.local/share");
    const char* dirs = std::getenv("XDG_DATA_DIRS");
    for (const std::string& d : split(dirs && *dirs ? dirs : "/usr/local/share:/usr/share", ':'))
        if (!d.empty() && d[0] == '/') folders.push_back(d);
    return folders;
}

// The executable a command names: a path as it stands, or a name looked up
// in PATH; "" when there is none.
std::string findProgram(const std::string& command, const std::string& path) {
    if (command.empty()) return {};
    // A command with a slash is not searched for in PATH. It must be absolute: "bin/mail" answers
    // "", as its meaning would depend on the working directory.
    if (command.find('/') != std::string::npos)
        return command[0] == '/' && ::access(command.c_str(), X_OK) == 0 ? command : std::string();
    for (const std::string& folder : split(path, ':')) {
        // Empty and relative PATH elements are skipped; a shell would take an empty one as the
        // current directory.
        if (folder.empty() || folder[0] != '/') continue;
        const std::string candidate = folder + "/" + command;
        std::error_code ec;
        // Directories pass the X_OK test too, so the regular-file check is needed to keep them
        // out.
        if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return {};
}

// The entries of one applications folder, identifiers by relative path
// with "-" for "/".
void collect(const std::filesystem::path& root, std::vector<std::pair<std::string, std::filesystem::path>>& out) {
    std::error_code ec;
    // A folder that does not exist sets ec, so the loop below does not run and out stays as it
    // was.
    std::filesystem::recursive_directory_iterator it(root, std::filesystem::directory_options::skip_permission_denied, ec);
    // increment() sets ec afresh before the loop tests it, so an error on one file inside the body
    // skips only that file, while an error in the walk itself ends it with the entries found so
    // far.
    for (; !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (out.size() >= kMaximumEntries) return;
        // Entries directly in root have depth 0, so files up to four folders below it are found
        // and folders at depth 4 are not entered. This must be called before the next increment.
        if (it.depth() >= kMaximumDepth) it.disable_recursion_pending();
        const std::filesystem::path& p = it->path();
        if (p.extension() != ".desktop" || !it->is_regular_file(ec)) continue;
        std::string id = std::filesystem::relative(p, root, ec).string();
        if (ec) continue;
        // So "office/mail.desktop" becomes "office-mail.desktop".
        std::replace(id.begin(), id.end(), '/', '-');
        out.emplace_back(id, p);
    }
}

}  // namespace

HVDesktopMailClient::HVDesktopMailClient(Entry entry, bool isDefault, std::string xdgEmail)
    : HVXdgEmailClient(std::move(xdgEmail)), entry_(std::move(entry)), isDefault_(isDefault) {}

std::vector<std::string> HVDesktopMailClient::splitExec(const std::string& value) {
    std::vector<std::string> args;
    std::string word;
    // inWord is kept apart from the word's text so that a pair of quotes with nothing between them
    // still yields an empty argument.
    bool inWord = false, quoted = false;
    for (size_t i = 0; i < value.size(); i++) {
        const char c = value[i];
        // Inside quotes a backslash escapes only a double quote, a backquote, a dollar sign or
        // another backslash; before other characters it stays in the word. Outside quotes it is an
        // ordinary character.
        if (quoted) {
            if (c == '"') {
                quoted = false;
            } else if (c == '\\' && i + 1 < value.size() && std::string("\"`$\\").find(value[i + 1]) != std::string::npos) {
                word += value[++i];
            } else {
                word += c;
            }
            continue;
        }
        if (c == ' ' || c == '\t') {
            if (inWord) args.push_back(word);
            word.clear();
            inWord = false;
        } else if (c == '"') {
            // A quote does not end the word before it: ab"c d" is the single argument abc d.
            quoted = inWord = true;
        } else {
            word += c;
            inWord = true;
        }
    }
    // An unclosed quote makes the whole value invalid; parseEntry() then rejects the entry because
    // its exec is empty.
    if (quoted) return {};
    if (inWord) args.push_back(word);
    // Field codes: one standing alone goes with its argument; in a longer
    // argument "%%" is a percent sign and any other code is dropped.
    std::vector<std::string> out;
    for (const std::string& a : args) {
        // "mail %u" becomes just "mail", while "--url=%u" becomes "--url=". A lone "%%" is exempt
        // here and becomes "%" below; a single percent sign at an argument's end is dropped.
        if (a.size() == 2 && a[0] == '%' && a[1] != '%') continue;
        std::string kept;
        for (size_t i = 0; i < a.size(); i++) {
            if (a[i] != '%') {
                kept += a[i];
            } else if (i + 1 < a.size()) {
                if (a[++i] == '%') kept += '%';
            }
        }
        out.push_back(kept);
    }
    return out;
}

std::optional<HVDesktopMailClient::Entry> HVDesktopMailClient::parseEntry(const std::string& text,
                                                                          const std::string& desktopID) {
    Entry e;
    e.desktopID = desktopID;
    bool inGroup = false, application = false, mailto = false, hidden = false;
    std::string exec;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        line = trimmed(line);
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            // Each group heading switches this on or off, so a Name or Exec in another group, such
            // as an application action, does not overwrite the main one.
            inGroup = line == "[Desktop Entry]";
            continue;
        }
        if (!inGroup) continue;
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        // Keys are compared whole, so a translated key such as "Name[de]" matches nothing below
        // and the plain Name stands.
        const std::string key = trimmed(line.substr(0, eq));
        const std::string value = unescaped(trimmed(line.substr(eq + 1)));
        if (key == "Type") application = value == "Application";
        else if (key == "Name") e.name = value;
        else if (key == "Icon") e.icon = value;
        else if (key == "Exec") exec = value;
        else if (key == "TryExec") e.tryExec = value;
        else if (key == "Hidden") hidden = value == "true";
        else if (key == "MimeType")
            for (const std::string& type : split(value, ';'))
                if (trimmed(type) == kMailtoType) mailto = true;
    }
    if (!application || !mailto || hidden || e.name.empty()) return std::nullopt;
    // Split only after the loop, since the keys may come in any order and a repeated Exec replaces
    // the earlier one.
    e.exec = splitExec(exec);
    if (e.exec.empty()) return std::nullopt;
    return e;
}

std::string HVDesktopMailClient::defaultClientID(const HVDesktopMailEnvironment& env) {
    // A given identifier is used even when it is empty, which means no default and keeps xdg-mime
    // from being run.
    if (env.defaultID) return *env.defaultID;
    if (::access(env.xdgMime.c_str(), X_OK) != 0) return {};
    const HVTask::Result r = HVTask::run(env.xdgMime, {"query", "default", kMailtoType});
    if (r.status != 0) return {};
    const std::string id = trimmed(r.standardOutput);
    // One identifier on one line.
    return id.find_first_of(" \t\n/") == std::string::npos ? id : std::string();
}

std::vector<std::shared_ptr<HVDesktopMailClient>> HVDesktopMailClient::installedClients(
    const HVDesktopMailEnvironment& env) {
    const std::vector<std::string> folders = env.dataFolders ? *env.dataFolders : defaultDataFolders();
    std::string path;
    if (env.path) {
        path = *env.path;
    } else {
        const char* p = std::getenv("PATH");
        path = p ? p : "/usr/local/bin:/usr/bin:/bin";
    }
    // Asked once, ahead of the loops, because it may start a process.
    const std::string defaultID = defaultClientID(env);
    std::vector<std::shared_ptr<HVDesktopMailClient>> clients;
    std::set<std::string> seen;
    for (const std::string& folder : folders) {
        std::vector<std::pair<std::string, std::filesystem::path>> files;
        collect(std::filesystem::path(folder) / "applications", files);
        // Directory walks have no set order, so sorting makes the result repeatable. If two files
        // share an identifier, as "a/b.desktop" and "a-b.desktop" do, the one whose path sorts
        // first is taken.
        std::sort(files.begin(), files.end());
        for (const auto& [id, file] : files) {
            // The first folder's entry of an identifier stands for it, even
            // one that hides the application.
            if (!seen.insert(id).second) continue;
            // The identifier is already taken at this point, so a file that is too large or does
            // not parse also hides entries of the same identifier in later folders.
            std::error_code ec;
            if (std::filesystem::file_size(file, ec) > kMaximumEntrySize || ec) continue;
            std::ifstream in(file, std::ios::binary);
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            auto entry = parseEntry(text, id);
            if (!entry) continue;
            // exec[0] exists because parseEntry() answers none for an empty exec.
            entry->program = findProgram(entry->exec[0], path);
            // A TryExec program that cannot be found marks the application as not installed, even
            // if Exec's own program exists. The client is still listed, with
            // applicationIsInstalled() false.
            if (!entry->tryExec.empty() && findProgram(entry->tryExec, path).empty()) entry->program.clear();
            clients.push_back(std::make_shared<HVDesktopMailClient>(std::move(*entry), id == defaultID, env.xdgEmail));
        }
    }
    return clients;
}

std::string HVDesktopMailClient::mailerValue() const {
    if (entry_.program.empty()) return {};
    std::vector<std::string> argv = entry_.exec;
    // The full path replaces the name from Exec, so the command starts the program found earlier
    // without another PATH search. Exec {"mail", "-c"} found in /usr/bin gives '/usr/bin/mail'
    // '-c'.
    argv[0] = entry_.program;
    std::string value;
    for (const std::string& a : argv) {
        // Tested on the resolved program path as well as on the arguments; one colon anywhere
        // makes the whole value empty.
        if (a.find(':') != std::string::npos) return {};
        if (!value.empty()) value += ' ';
        value += hv_shell_quote(a);
    }
    return value;
}

std::vector<std::string> HVDesktopMailClient::extraEnvironment() const {
    // The default client adds nothing, which leaves the choice of program to xdg-email.
    if (isDefault_) return {};
    // An empty mailerValue() would yield a bare "MAILER=" here; deliverMessage() turns that case
    // away before it calls the base class.
    return {"MAILER=" + mailerValue()};
}

bool HVDesktopMailClient::deliverMessage(const HVMailMessage& message, const HVMailHeaders& headers) {
    // xdg-email runs MAILER's words as a command: only a value made of
    // quoted words of our own goes there.
    if (!isDefault_ && mailerValue().empty()) return false;
    return HVXdgEmailClient::deliverMessage(message, headers);
}
