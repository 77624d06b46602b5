// A mail client for tests: records its calls and answers as told.
#pragma once

#include <string>
#include <vector>

#include "base/HVMailClient.h"

// Calls are listed in order and the latest message and headers are kept, so a test can examine
// them after sending. Recording comes before the answer, so refused calls appear as well.
class FakeMailClient : public HVMailClient {
public:
    // Gives both steps the same answer, for tests that need not tell them apart.
    FakeMailClient(bool attachments, bool answer) : FakeMailClient(attachments, answer, answer) {}
    FakeMailClient(bool attachments, bool constructs, bool delivers)
        : attachments_(attachments), constructs_(constructs), delivers_(delivers) {}
    // Any feature other than attachments is denied, whatever the constructor was told.
    bool supportsFeature(int feature) const override { return attachments_ && feature == kFeatureAttachments; }
    bool constructMessage(const HVMailMessage& m, const HVMailHeaders& h) override {
        calls.push_back("construct");
        message = m;
        headers = h;
        return constructs_;
    }
    bool deliverMessage(const HVMailMessage& m, const HVMailHeaders& h) override {
        calls.push_back("deliver");
        message = m;
        headers = h;
        return delivers_;
    }
    std::vector<std::string> calls;
    HVMailMessage message;
    HVMailHeaders headers;

private:
    bool attachments_, constructs_, delivers_;
};

