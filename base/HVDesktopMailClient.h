// The mail programs of the desktop: every application whose desktop entry
// (under $XDG_DATA_HOME/applications and each $XDG_DATA_DIRS/applications,
// the first entry of an identifier winning) handles x-scheme-handler/mailto,
// and the desktop's default one as `xdg-mime query default
// x-scheme-handler/mailto` names it. Each is a mail client that hands its
// messages to xdg-email: the default one as xdg-email chooses it, any other
// through xdg-email's MAILER variable, which names that program.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/HVMailClient.h"

// Where the entries and the default are looked up (each has the desktop's
// own default).
struct HVDesktopMailEnvironment {
    // Folders holding "applications/", most important first; none: the
    // XDG data home and data folders.
    std::optional<std::vector<std::string>> dataFolders;
    // The folders of PATH; none: this process's PATH.
    std::optional<std::string> path;
    // The default handler's desktop identifier; none: asks xdg-mime.
    std::optional<std::string> defaultID;
    std::string xdgMime = "/usr/bin/xdg-mime";
    std::string xdgEmail = "/usr/bin/xdg-email";
};

class HVDesktopMailClient : public HVXdgEmailClient {
public:
    // What a desktop entry says of its application.
    struct Entry {
        std::string desktopID;  // "thunderbird.desktop"
        std::string name;       // Name
        std::string icon;       // Icon: a theme name or a file's path
        std::vector<std::string> exec;  // Exec as an argument vector, field codes removed
        std::string tryExec;    // TryExec
        std::string program;    // the program Exec (or TryExec) starts, found on PATH; "" when missing
    };

    HVDesktopMailClient(Entry entry, bool isDefault, std::string xdgEmail);

    // Every mailto handler of the desktop in the order of their folders (the
    // folder of higher importance first), then of their identifiers.
    static std::vector<std::shared_ptr<HVDesktopMailClient>> installedClients(const HVDesktopMailEnvironment& env = {});
    // The desktop identifier of the default mailto handler, "" when none.
    static std::string defaultClientID(const HVDesktopMailEnvironment& env = {});

    const std::string& applicationName() const { return entry_.name; }
    const std::string& applicationIcon() const { return entry_.icon; }
    const std::string& desktopID() const { return entry_.desktopID; }
    bool applicationIsInstalled() const { return !entry_.program.empty(); }
    bool isDefault() const { return isDefault_; }
    const Entry& entry() const { return entry_; }

    bool deliverMessage(const HVMailMessage& message, const HVMailHeaders& headers) override;

    // The desktop entry in `text` (its [Desktop Entry] group), or none when
    // it is no application handling mailto or says it is hidden.
    static std::optional<Entry> parseEntry(const std::string& text, const std::string& desktopID);
    // Exec's value split into arguments as the desktop-entry rules quote
    // them, field codes dropped; empty when the quoting is broken.
    static std::vector<std::string> splitExec(const std::string& value);
    // The MAILER value that starts this program with the mailto address
    // xdg-email adds: each argument single-quoted; "" when an argument holds
    // ':' (which separates MAILER's choices) or the program is missing.
    std::string mailerValue() const;

protected:
    std::vector<std::string> extraEnvironment() const override;

private:
    Entry entry_;
    bool isDefault_;
};
