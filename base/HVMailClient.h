// The user's mail program, as the exception report and the bug reporter hand
// messages to it. The application's mail settings choose the client through
// setDefaultClientFactory; without one, the desktop's mail program is used
// through xdg-email when it is installed.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct HVMailMessage {
    std::string text;                      // the body
    std::vector<std::string> attachments;  // paths of files to attach
};

// "To" and "Subject".
using HVMailHeaders = std::map<std::string, std::string>;

class HVMailClient {
public:
    // Feature 2: the client attaches files.
    static constexpr int kFeatureAttachments = 2;

    virtual ~HVMailClient() = default;

    virtual bool supportsFeature(int feature) const { return false; }
    // Prepares the message; true when it was made.
    virtual bool constructMessage(const HVMailMessage& message, const HVMailHeaders& headers) { return false; }
    // Hands the message over for sending; true when it was handed over.
    virtual bool deliverMessage(const HVMailMessage& message, const HVMailHeaders& headers) = 0;

    // The configured client, or null.
    static std::shared_ptr<HVMailClient> defaultClient();
    // The desktop's mail program through xdg-email, or null when xdg-email
    // is not installed.
    static std::shared_ptr<HVMailClient> desktopDefaultClient();
    using Factory = std::function<std::shared_ptr<HVMailClient>()>;
    // Null restores the xdg-email default.
    static void setDefaultClientFactory(Factory factory);
};

// "Name <address>".
std::string hv_mail_recipient(const std::string& name, const std::string& address);

// The desktop's mail program through xdg-email: the program's composer opens
// with the message, its attachments and its headers, and the user sends it.
// xdg-email starts from its argument vector with every standard stream on
// /dev/null; a mail program that stays in front counts as handed over.
class HVXdgEmailClient : public HVMailClient {
public:
    explicit HVXdgEmailClient(std::string program = "/usr/bin/xdg-email") : program_(std::move(program)) {}

    bool supportsFeature(int feature) const override { return feature == kFeatureAttachments; }
    bool constructMessage(const HVMailMessage& message, const HVMailHeaders& headers) override;
    bool deliverMessage(const HVMailMessage& message, const HVMailHeaders& headers) override;

    // The argument vector for a message (without the program); empty when the
    // message cannot be made: no recipient, a header holding a line break, or
    // a missing attachment.
    std::vector<std::string> arguments(const HVMailMessage& message, const HVMailHeaders& headers) const;

    const std::string& program() const { return program_; }

protected:
    // "NAME=value" entries the program gets beside this process's environment.
    virtual std::vector<std::string> extraEnvironment() const { return {}; }

private:
    std::string program_;
    std::vector<std::string> constructed_;
};
