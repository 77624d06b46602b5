// diskgrant's pieces in-process: the bucket of a device name, the access
// cache with a counting authority, and the framing of the request stream.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "authorization/dg_access.h"
#include "authorization/dg_authority.h"
#include "authorization/dg_wire.h"

// The authority of these tests: a verdict per action and device, and a count.
static std::map<std::string, dg_verdict> gVerdicts;
static int gChecks;

void dg_authority_init(void) {}
dg_verdict dg_authority_check(const dg_caller*, const char* action, const char* device, int) {
    gChecks++;
    auto it = gVerdicts.find(std::string(action) + " " + (device ? device : "-"));
    return it == gVerdicts.end() ? DG_REFUSED : it->second;
}

namespace {

dg_auth* newAuth() { return static_cast<dg_auth*>(calloc(1, sizeof(dg_auth))); }

class AccessCache : public ::testing::Test {
protected:
    void SetUp() override {
        gVerdicts.clear();
        gChecks = 0;
        global_allow = 0;
    }
    void TearDown() override {
        for (auto& head : access_cache)
            while (head) revoke_access(head->device, 0);
    }
    int ask(const char* device, int level) { return get_access(&caller_, newAuth(), device, level, 0); }
    dg_caller caller_{};
};

TEST(DiskgrantBucket, NamesHashAsSigned8BitBytes) {
    struct Case {
        const char* name;
        uint32_t bucket;
    } cases[] = {
        {"", 0x239},             // the seed alone
        {"/dev/sda", 144},
        {"/dev/\xc3\xa9", 533},  // bytes above 0x7f widen as negative numbers
        {"/dev/loop100", 944},
        {"/dev/loop200", 944},
    };
    for (auto& c : cases) EXPECT_EQ(dg_bucket(c.name), c.bucket) << c.name;
}

TEST_F(AccessCache, OneBucketHoldsBothDevicesAndRevokingOneKeepsTheOther) {
    gVerdicts["com.halvorn.readpartitionmap.disk /dev/loop100"] = DG_GRANTED;
    gVerdicts["com.halvorn.repartition.disk /dev/loop200"] = DG_GRANTED;
    ASSERT_EQ(ask("/dev/loop100", 0), 0);
    ASSERT_EQ(ask("/dev/loop200", 1), 0);
    uint32_t b1, b2;
    ASSERT_NE(access_entry_from_name("/dev/loop100", &b1), nullptr);
    ASSERT_NE(access_entry_from_name("/dev/loop200", &b2), nullptr);
    EXPECT_EQ(b1, b2);

    // Revoking the newer head, then the older one, each leaves the other.
    revoke_access("/dev/loop200", 0);
    ASSERT_NE(access_entry_from_name("/dev/loop100", nullptr), nullptr);
    EXPECT_EQ(access_entry_from_name("/dev/loop200", nullptr), nullptr);
    ASSERT_EQ(ask("/dev/loop200", 1), 0);
    revoke_access("/dev/loop100", 0);
    access_entry* left = access_entry_from_name("/dev/loop200", nullptr);
    ASSERT_NE(left, nullptr);
    EXPECT_EQ(left->level, 1);
    EXPECT_EQ(left->back, &access_cache[b1]);
    EXPECT_EQ(gChecks, 3);
}

TEST_F(AccessCache, LevelsRiseWithGrantsAndFallWithRevokes) {
    gVerdicts["com.halvorn.readpartitionmap.disk /dev/sdb"] = DG_GRANTED;
    gVerdicts["com.halvorn.repartition.disk /dev/sdb"] = DG_GRANTED;
    struct Step {
        const char* what;  // "read", "write", "revoke read", "revoke write"
        int checksAfter;
    } steps[] = {
        {"write", 1}, {"read", 1},  {"revoke write", 1}, {"read", 1}, {"write", 2},
        {"revoke read", 2}, {"read", 3}, {"write", 4}, {"revoke write", 4}, {"revoke write", 4}, {"read", 4},
    };
    for (auto& s : steps) {
        const std::string w = s.what;
        if (w == "read" || w == "write")
            EXPECT_EQ(ask("/dev/sdb", w == "write"), 0) << w;
        else
            EXPECT_EQ(revoke_access("/dev/sdb", w == "revoke write"), 0);
        EXPECT_EQ(gChecks, s.checksAfter) << "after " << w;
    }
}

TEST_F(AccessCache, RefusedAndCancelledAnswerEaccesAndRememberNothing) {
    gVerdicts["com.halvorn.readpartitionmap.disk /dev/sdc"] = DG_DISMISSED;
    gVerdicts["com.halvorn.repartition.disk /dev/sdc"] = DG_FAILED;
    for (int level : {0, 1, 0}) {
        errno = 0;
        EXPECT_EQ(ask("/dev/sdc", level), -1);
        EXPECT_EQ(errno, EACCES);
    }
    EXPECT_EQ(access_entry_from_name("/dev/sdc", nullptr), nullptr);
    EXPECT_EQ(gChecks, 3);
}

TEST_F(AccessCache, AllDisksSkipsEveryCheckAndTheCache) {
    global_allow = 1;
    EXPECT_EQ(ask("/dev/sdd", 1), 0);
    EXPECT_EQ(ask("/dev/sdd", 0), 0);
    EXPECT_EQ(gChecks, 0);
    EXPECT_EQ(access_entry_from_name("/dev/sdd", nullptr), nullptr);
}

// The framing: lines and raw form bytes from one buffer.
class Framing : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv_), 0);
        dg_reader_init(&r_, sv_[1]);
    }
    void TearDown() override {
        close(sv_[0]);
        close(sv_[1]);
    }
    void sendAndClose(const std::string& s) {
        ASSERT_EQ(write(sv_[0], s.data(), s.size()), static_cast<ssize_t>(s.size()));
        shutdown(sv_[0], SHUT_WR);
    }
    std::string line(int* newline = nullptr) {
        static char buf[kDGLineLimit + 1];
        size_t n;
        int nl;
        if (dg_read_line(&r_, buf, &n, &nl) == 0) return "<end>";
        if (newline) *newline = nl;
        return std::string(buf, n);
    }
    int sv_[2];
    dg_reader r_;
};

TEST_F(Framing, FormBytesBehindALineAreTakenRawEvenWithNewlines) {
    std::string form(32, '\n');
    form[5] = 'x';
    sendAndClose("read /dev/sda\n" + form + "revoke read /dev/sda\n");
    EXPECT_EQ(line(), "read /dev/sda");
    unsigned char got[32];
    ASSERT_EQ(dg_read_exact(&r_, got, 32), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(got), 32), form);
    EXPECT_EQ(line(), "revoke read /dev/sda");
    EXPECT_EQ(line(), "<end>");
}

TEST_F(Framing, LongLinesComeInPiecesOf4095Bytes) {
    const std::string longLine(4095 + 10, 'a');
    sendAndClose(longLine + "\n" + std::string(4095, 'b') + "\nlast");
    int nl = -1;
    EXPECT_EQ(line(&nl), std::string(4095, 'a'));
    EXPECT_EQ(nl, 0);
    EXPECT_EQ(line(&nl), std::string(10, 'a'));
    EXPECT_EQ(nl, 1);
    // Exactly 4095 bytes: the newline is a line of its own, the empty line.
    EXPECT_EQ(line(), std::string(4095, 'b'));
    EXPECT_EQ(line(), "");
    EXPECT_EQ(line(&nl), "last");
    EXPECT_EQ(nl, 0);
    EXPECT_EQ(line(), "<end>");
}

TEST_F(Framing, AShortFormIsAnErrorAtTheEndOfInput) {
    sendAndClose("read /dev/sda\n0123456789");
    EXPECT_EQ(line(), "read /dev/sda");
    unsigned char got[32];
    EXPECT_EQ(dg_read_exact(&r_, got, 32), -1);
}

TEST(DiskgrantReplies, TextsOfTheAuthenticationErrorsAreOurOwn) {
    EXPECT_STREQ(dg_error_text(80), "Authentication error");
    EXPECT_STREQ(dg_error_text(81), "Need authenticator");
    EXPECT_STREQ(dg_error_text(EACCES), strerror(EACCES));
}

}  // namespace
