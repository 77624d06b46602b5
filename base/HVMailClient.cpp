#include "base/HVMailClient.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <mutex>
#include <string_view>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

std::mutex gFactoryLock;
HVMailClient::Factory gFactory;

bool hasLineBreak(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

// The address of "Name <address>", or the text itself.
std::string addressOf(const std::string& recipient) {
    const size_t open = recipient.rfind('<');
    const size_t close = recipient.rfind('>');
    if (open != std::string::npos && close != std::string::npos && close > open)
        return recipient.substr(open + 1, close - open - 1);
    return recipient;
}

// Runs the program with the arguments, every standard stream on /dev/null,
// and answers whether it ended with status 0 or still runs after a while
// (a mail program that stays open).
bool runDetached(const std::string& program, const std::vector<std::string>& arguments,
                 const std::vector<std::string>& extraEnvironment) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    // This process's environment, with the extra entries in place of the
    // variables they name.
    std::vector<std::string> extra = extraEnvironment;
    std::vector<char*> cenv;
    for (char** e = environ; e && *e; ++e) {
        const std::string_view entry(*e);
        bool replaced = false;
        for (const std::string& x : extra) {
            const size_t eq = x.find('=');
            if (eq != std::string::npos && entry.substr(0, eq + 1) == std::string_view(x).substr(0, eq + 1))
                replaced = true;
        }
        if (!replaced) cenv.push_back(*e);
    }
    for (auto& x : extra) cenv.push_back(x.data());
    cenv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd = 0; fd <= 2; fd++)
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (r < 0 && errno != EINTR) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Still open: the composer is in the user's hands. Reap it when it ends.
    std::thread([pid] {
        int status;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return true;
}

}  // namespace

std::shared_ptr<HVMailClient> HVMailClient::defaultClient() {
    Factory factory;
    {
        std::lock_guard<std::mutex> g(gFactoryLock);
        factory = gFactory;
    }
    if (factory) return factory();
    return desktopDefaultClient();
}

std::shared_ptr<HVMailClient> HVMailClient::desktopDefaultClient() {
    auto client = std::make_shared<HVXdgEmailClient>();
    if (::access(client->program().c_str(), X_OK) != 0) return nullptr;
    return client;
}

void HVMailClient::setDefaultClientFactory(Factory factory) {
    std::lock_guard<std::mutex> g(gFactoryLock);
    gFactory = std::move(factory);
}

std::string hv_mail_recipient(const std::string& name, const std::string& address) {
    return name + " <" + address + ">";
}

std::vector<std::string> HVXdgEmailClient::arguments(const HVMailMessage& message,
                                                     const HVMailHeaders& headers) const {
    const auto to = headers.find("To");
    if (to == headers.end()) return {};
    const std::string address = addressOf(to->second);
    // An address is one word that xdg-email cannot take for an option.
    if (address.empty() || address[0] == '-' || hasLineBreak(address) ||
        address.find_first_of(" \t") != std::string::npos)
        return {};
    std::vector<std::string> args{"--utf8"};
    if (const auto subject = headers.find("Subject"); subject != headers.end()) {
        if (hasLineBreak(subject->second)) return {};
        args.insert(args.end(), {"--subject", subject->second});
    }
    args.insert(args.end(), {"--body", message.text});
    for (const std::string& file : message.attachments) {
        struct stat st;
        if (file.empty() || file[0] != '/' || ::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
        args.insert(args.end(), {"--attach", file});
    }
    args.push_back(address);
    return args;
}

bool HVXdgEmailClient::constructMessage(const HVMailMessage& message, const HVMailHeaders& headers) {
    constructed_ = arguments(message, headers);
    return !constructed_.empty();
}

bool HVXdgEmailClient::deliverMessage(const HVMailMessage& message, const HVMailHeaders& headers) {
    std::vector<std::string> args = constructed_.empty() ? arguments(message, headers) : std::move(constructed_);
    constructed_.clear();
    if (args.empty()) return false;
    return runDetached(program_, args, extraEnvironment());
}
