// The desktop's mail programs: the mailto handlers of desktop entries in
// data folders made by the test (the first folder's entry of an identifier
// wins, hidden ones hide, programs are looked up in PATH), Exec lines split
// as the desktop-entry rules quote them, and a message handed to a program
// that is not the default through the real xdg-email's MAILER.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/Format.h"
#include "base/HVDesktopMailClient.h"

namespace fs = std::filesystem;

namespace {

// A throwaway folder tree that lives as long as the test's local variable, so it is removed even
// when a fatal check ends the test early.
struct Folder {
    fs::path root;
    Folder() {
        // mkdtemp writes the chosen name over the six X characters, so the template has to be a
        // writable array, not a pointer to a literal.
        char templ[] = "/tmp/qv-mail-XXXXXX";
        root = ::mkdtemp(templ);
    }
    ~Folder() {
        // With an error code the removal does not throw on a file system error, which matters
        // inside a destructor.
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    // Missing parent folders are created first. An executable file gets exactly mode 0750, because
    // setting permissions this way replaces the earlier ones.
    fs::path write(const std::string& relative, const std::string& text, bool executable = false) const {
        const fs::path p = root / relative;
        fs::create_directories(p.parent_path());
        std::ofstream(p) << text;
        if (executable) fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
        return p;
    }
};

// The action group at the end has a Name and an Exec of its own, so a reader that ignores group
// headings would take "Other" for the program. The extra text goes before that group, into the
// main one, and must end with a line break.
std::string entry(const std::string& name, const std::string& exec, const std::string& types,
                  const std::string& extra = {}) {
    return "[Desktop Entry]\nType=Application\nName=" + name + "\nIcon=mail-client\nExec=" + exec +
           "\nMimeType=" + types + "\n" + extra + "[Desktop Action Compose]\nName=Other\nExec=other %u\n";
}

}  // namespace

TEST(DesktopMailClientTest, ExecLinesSplitAsTheDesktopEntryRulesQuoteThem) {
    // Codes such as %u are dropped, even inside an argument: "--file=%f%i" leaves "--file=", while
    // "%%" becomes one percent sign. Within quotes a backslash escapes a quote, a dollar sign or
    // another backslash. A quote that is not closed empties the whole result instead of giving
    // half a command.
    const struct {
        const char* exec;
        std::vector<std::string> args;
    } cases[] = {
        {"thunderbird %u", {"thunderbird"}},
        {"evolution --component=mail %U", {"evolution", "--component=mail"}},
        {"\"/opt/My Mail/mail\" -compose %u", {"/opt/My Mail/mail", "-compose"}},
        {"sh -c \"echo \\\"\\$1\\\" \\\\ done\" %u", {"sh", "-c", "echo \"$1\" \\ done"}},
        {"mailer --100%% --file=%f%i", {"mailer", "--100%", "--file="}},
        {"  spaced   out  ", {"spaced", "out"}},
        {"broken \"quote", {}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(HVDesktopMailClient::splitExec(c.exec), c.args) << c.exec;
}

TEST(DesktopMailClientTest, HandlersComeFromTheFoldersInOrderWithTheFirstEntryOfAnIdentifierWinning) {
    Folder t;
    const std::string bin = (t.root / "bin").string();
    const std::string mailerB = t.write("bin/fakemail-b", "#!/bin/sh\n", true).string();
    t.write("bin/fakemail-a", "#!/bin/sh\n", true);
    t.write("home/applications/mailer-a.desktop", entry("Mailer A", "fakemail-a %u", "x-scheme-handler/mailto;"));
    // This entry has neither a program nor a MIME type, yet it must still hide the one with the
    // same identifier in the later folder.
    t.write("home/applications/hidden.desktop", "[Desktop Entry]\nType=Application\nName=Gone\nHidden=true\n");
    t.write("sys/applications/mailer-a.desktop", entry("Masked", "fakemail-a", "x-scheme-handler/mailto"));
    t.write("sys/applications/hidden.desktop", entry("Hidden", "fakemail-a", "x-scheme-handler/mailto"));
    // The subfolder becomes part of the identifier, with a dash for the slash: kde/kmailer.desktop
    // is kde-kmailer.desktop. The "\s" in the name is the escape for a space.
    t.write("sys/applications/kde/kmailer.desktop",
            entry("K\\sMailer", mailerB + " --compose %u", "text/plain;x-scheme-handler/mailto;"));
    t.write("sys/applications/gone.desktop", entry("Not Installed", "no-such-mailer %u", "x-scheme-handler/mailto;"));
    // The program in Exec exists, but the one in TryExec does not, and that alone makes the entry
    // count as not installed.
    t.write("sys/applications/tryexec.desktop",
            entry("Try", "fakemail-a", "x-scheme-handler/mailto;", "TryExec=no-such-mailer\n"));
    t.write("sys/applications/browser.desktop", entry("Browser", "fakemail-a", "x-scheme-handler/https;"));
    // Only the type differs from a usable handler here, and a link is not a program to send mail
    // with.
    t.write("sys/applications/link.desktop",
            "[Desktop Entry]\nType=Link\nName=Link\nURL=mailto:x\nMimeType=x-scheme-handler/mailto;\n");

    HVDesktopMailEnvironment env;
    env.dataFolders = std::vector<std::string>{(t.root / "home").string(), (t.root / "sys").string()};
    // The search uses this path, not that of the process, so mail programs on the test machine
    // cannot change the result.
    env.path = bin + ":/nonexistent";
    env.defaultID = "kde-kmailer.desktop";
    const auto clients = HVDesktopMailClient::installedClients(env);
    std::vector<std::string> seen;
    for (const auto& c : clients)
        seen.push_back(c->desktopID() + "|" + c->applicationName() + "|" + (c->applicationIsInstalled() ? "i" : "-") +
                       (c->isDefault() ? "d" : ""));
    // Entries of the first folder come first, then those of the second in alphabetical order.
    // Programs that are missing stay in the list, marked as not installed.
    EXPECT_EQ(seen, (std::vector<std::string>{"mailer-a.desktop|Mailer A|i", "gone.desktop|Not Installed|-",
                                              "kde-kmailer.desktop|K Mailer|id", "tryexec.desktop|Try|-"}));
    ASSERT_EQ(clients.size(), 4u);
    // A bare program name is resolved to its full path, while an absolute one is kept as it is.
    EXPECT_EQ(clients[0]->entry().program, bin + "/fakemail-a");
    EXPECT_EQ(clients[2]->entry().program, mailerB);
    EXPECT_EQ(clients[0]->applicationIcon(), "mail-client");
}

TEST(DesktopMailClientTest, AProgramThatIsNotTheDefaultGetsTheMessageThroughXdgEmail) {
    if (!fs::exists("/usr/bin/xdg-email")) GTEST_SKIP() << "xdg-email is missing (package xdg-utils)";
    Folder t;
    const fs::path out = t.root / "args.txt";
    // A folder name a shell would split, expand or end a quote at.
    const fs::path program = t.write("it's a $(mailer)/fakemail",
                                     "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + hv_shell_quote(out.string()) + "\n", true);
    HVDesktopMailClient::Entry e;
    e.desktopID = "fake.desktop";
    e.name = "Fake";
    // The first word is only the name from the Exec line; the file that runs is the program set
    // below. The remaining words go before the mailto address.
    e.exec = {"fakemail", "--compose"};
    e.program = program.string();
    HVDesktopMailClient client(e, false, "/usr/bin/xdg-email");
    ASSERT_FALSE(client.mailerValue().empty());

    HVMailMessage message{"The operations are done.", {}};
    ASSERT_TRUE(client.deliverMessage(message, {{"To", "someone@example.org"}, {"Subject", "Done"}}));
    // The program ran before xdg-email ended, which the delivery waited for.
    std::ifstream in(out);
    std::vector<std::string> args;
    // The script prints one argument per line, so the number of lines is the number of arguments.
    // A folder name split by a shell would keep the script from running, and the list would be
    // empty.
    for (std::string line; std::getline(in, line);) args.push_back(line);
    ASSERT_EQ(args.size(), 2u) << "arguments: " << args.size();
    EXPECT_EQ(args[0], "--compose");
    EXPECT_EQ(args[1].rfind("mailto:someone@example.org?", 0), 0u) << args[1];
    EXPECT_NE(args[1].find("subject=Done"), std::string::npos) << args[1];

    // A colon would split MAILER into two commands: such a program is
    // refused, and nothing runs.
    fs::remove(out);
    e.program = t.write("a:b/fakemail", "#!/bin/sh\ntouch " + hv_shell_quote(out.string()) + "\n", true).string();
    HVDesktopMailClient colon(e, false, "/usr/bin/xdg-email");
    // An empty value marks a program that MAILER cannot express, and the delivery fails on it
    // rather than falling back to another program.
    EXPECT_EQ(colon.mailerValue(), "");
    EXPECT_FALSE(colon.deliverMessage(message, {{"To", "someone@example.org"}}));
    EXPECT_FALSE(fs::exists(out));
}
