// The registry hive reader against hivexget on hives grown by hivexsh, its
// refusals, and a replay of truncated and mutated hives for the sanitizers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "shared/gpt/GPTTestSupport.h"
#include "shared/windows/HiveFixture.h"
#include "shared/windows/WinregFuzzInput.h"
#include "shared/windows/winreg.h"

using namespace wintest;
using gpttest::TempDir;

namespace {

#define HIVEX_REQUIRE_TOOLS()                                                                        \
    do {                                                                                             \
        for (const char* t : {"hivexsh", "hivexget"})                                                \
            if (!gpttest::haveTool(t)) GTEST_SKIP() << t << " is not installed (scripts/packages/support.txt)"; \
    } while (0)

struct Hive {
    std::vector<uint8_t> image;
    winreg_hive* hive = nullptr;
    explicit Hive(std::vector<uint8_t> bytes) : image(std::move(bytes)) {
        hive = winreg_open(image.data(), static_cast<uint32_t>(image.size()));
    }
    ~Hive() { std::free(hive); }
    const winreg_key* key(const char* path) const { return hive ? winreg_find_key(hive, nullptr, path) : nullptr; }
};

// A hive with keys of every list size hivex writes, and values held in the
// value cell and in cells of their own.
std::string grownHive(const TempDir& d) {
    const std::string path = d.path("grown.hiv");
    writeEmptyHive(path);
    std::string s = "add MountedDevices\ncd MountedDevices\nsetval 3\n\\DosDevices\\C:\nhex:3:" +
                    hexList(mountedDevice(0x12345678, 0x100000)) + "\n\\??\\Volume{1}\nhex:3:" +
                    hexList(mountedDevice(0x9abcdef0, 0x7e00000)) + "\nShort\ndword:0x10200003\ncd ..\n";
    s += "add Many\ncd Many\n";
    for (int i = 0; i < 300; i++) s += "add Key" + std::to_string(i) + "\n";
    s += "cd Key17\nadd Deep\ncd Deep\nsetval 2\nElement\nhex:3:" +
         hexList(bcdPartitionElement(0x12345678, 0x200000)) + "\nSmall\nhex:3:01,02\ncd ..\ncd ..\ncd ..\n";
    EXPECT_EQ(hivexsh(path, s), 0);
    return path;
}

TEST(WinregTest, AnswersTheValuesHivexgetReads) {
    HIVEX_REQUIRE_TOOLS();
    TempDir d;
    const std::string path = grownHive(d);
    Hive h(readFile(path));
    ASSERT_TRUE(h.hive);
    struct Case {
        const char* key;
        const char* value;
    } cases[] = {
        {"MountedDevices", "\\DosDevices\\C:"},
        {"MountedDevices", "\\??\\Volume{1}"},
        {"Many/Key17/Deep", "Element"},
        {"Many/Key17/Deep", "Small"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.value);
        std::string hivexKey = "\\" + std::string(c.key);
        for (char& ch : hivexKey)
            if (ch == '/') ch = '\\';
        const auto expected = hivexget(path, hivexKey, c.value);
        ASSERT_TRUE(expected);
        const winreg_key* k = h.key(c.key);
        ASSERT_TRUE(k);
        uint32_t length = 0;
        const uint8_t* data = winreg_find_value(h.hive, k, c.value, &length);
        ASSERT_TRUE(data);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), length), *expected);
    }
    // A 4-byte value held in the value cell, as hivexget prints it.
    const auto dword = hivexget(path, "\\MountedDevices", "Short");
    ASSERT_TRUE(dword);
    uint32_t length = 0;
    const uint8_t* data = winreg_find_value(h.hive, h.key("MountedDevices"), "Short", &length);
    ASSERT_TRUE(data);
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(std::to_string(le32(data)), gpttest::squeeze(*dword).substr(0, dword->find('\n')));

    // Every subkey by index: the names hivexsh lists, in its order.
    std::string listed;
    const std::string script = d.path("ls.hivexsh");
    { std::ofstream(script) << "cd Many\nls\n"; }
    ASSERT_EQ(gpttest::run("hivexsh -f " + gpttest::q(script) + " " + gpttest::q(path), &listed, false), 0);
    const winreg_key* many = h.key("Many");
    ASSERT_TRUE(many);
    ASSERT_EQ(winreg_subkey_count(many), 300u);
    std::string ours;
    for (uint32_t i = 0; i < winreg_subkey_count(many); i++) {
        const winreg_key* k = winreg_subkey_at_index(h.hive, many, i);
        ASSERT_TRUE(k) << i;
        const uint8_t* b = reinterpret_cast<const uint8_t*>(k);
        ours += std::string(reinterpret_cast<const char*>(b + 0x4C), b[0x48] | (b[0x49] << 8)) + "\n";
    }
    EXPECT_EQ(ours, listed);
    // Each of them found by path too, through the list's hints.
    for (int i = 0; i < 300; i += 37) EXPECT_TRUE(h.key(("Many/Key" + std::to_string(i)).c_str())) << i;

    // The same list as an "lf" list, whose hints are the names' first bytes.
    uint8_t* list = h.image.data() + 0x1000 + le32(reinterpret_cast<const uint8_t*>(many) + 0x1C) + 4;
    ASSERT_EQ(std::string(reinterpret_cast<char*>(list), 2), "lh");
    list[1] = 'f';
    for (uint32_t i = 0; i < 300; i++) {
        const uint8_t* k = reinterpret_cast<const uint8_t*>(winreg_subkey_at_index(h.hive, many, i));
        ASSERT_TRUE(k);
        std::memcpy(list + 4 + 8 * i + 4, k + 0x4C, 4);
    }
    for (int i = 0; i < 300; i += 37) EXPECT_TRUE(h.key(("Many/Key" + std::to_string(i)).c_str())) << i;
    EXPECT_FALSE(h.key("Many/Key1000"));
}

TEST(WinregTest, RefusesWhatItCannotRead) {
    HIVEX_REQUIRE_TOOLS();
    TempDir d;
    const std::vector<uint8_t> grown = readFile(grownHive(d));

    // Not a hive: the message, and no handle.
    {
        std::vector<uint8_t> bad = grown;
        bad[0] = 'x';
        testing::internal::CaptureStderr();
        EXPECT_EQ(winreg_open(bad.data(), static_cast<uint32_t>(bad.size())), nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "winreg: header magic not recognised");
    }
    Hive h(grown);
    ASSERT_TRUE(h.hive);
    // Names compare with their case.
    EXPECT_TRUE(h.key("Many/Key17/Deep"));
    EXPECT_FALSE(h.key("many/Key17/Deep"));
    EXPECT_FALSE(h.key("Many/KEY17"));
    EXPECT_FALSE(h.key("Many/Key17/Nothing"));

    const winreg_key* devices = h.key("MountedDevices");
    ASSERT_TRUE(devices);
    // Data of at most 4 bytes lies in the value cell itself.
    uint32_t length = 0;
    uint8_t* inlineData = winreg_find_value(h.hive, devices, "Short", &length);
    ASSERT_TRUE(inlineData);
    uint8_t* vk = inlineData - 8;
    EXPECT_EQ(std::memcmp(vk, "vk", 2), 0);
    // A name longer than the buffer gives nothing; one that fits is copied.
    char name[32];
    uint32_t type = 0;
    EXPECT_EQ(winreg_value_at_index(h.hive, devices, 0, name, 10, &type, &length), nullptr);
    ASSERT_TRUE(winreg_value_at_index(h.hive, devices, 0, name, sizeof name, &type, &length));
    EXPECT_STREQ(name, "\\DosDevices\\C:");
    EXPECT_EQ(type, 3u);
    EXPECT_EQ(length, 12u);
    EXPECT_EQ(winreg_value_at_index(h.hive, devices, 3, name, sizeof name, &type, &length), nullptr);

    // The top bit set with more than 4 bytes.
    const uint32_t inlineLength = le32(vk + 4);
    vk[4] = 5;
    EXPECT_EQ(winreg_find_value(h.hive, devices, "Short", &length), nullptr);
    std::memcpy(vk + 4, &inlineLength, 4);
    EXPECT_TRUE(winreg_find_value(h.hive, devices, "Short", &length));

    // Index lists of other kinds, or a list cell past the end.
    const winreg_key* many = h.key("Many");
    ASSERT_TRUE(many);
    const uint32_t listOffset = le32(reinterpret_cast<const uint8_t*>(many) + 0x1C);
    uint8_t* list = h.image.data() + 0x1000 + listOffset + 4;
    for (const char* kind : {"li", "ri", "xx"}) {
        const uint8_t saved[2] = {list[0], list[1]};
        std::memcpy(list, kind, 2);
        EXPECT_FALSE(h.key("Many/Key17")) << kind;
        EXPECT_EQ(winreg_subkey_at_index(h.hive, many, 0), nullptr) << kind;
        std::memcpy(list, saved, 2);
    }
    // An entry count that runs past the image's end.
    list[2] = 0xFF;
    list[3] = 0xFF;
    EXPECT_EQ(winreg_subkey_at_index(h.hive, many, 0), nullptr);
    EXPECT_FALSE(h.key("Many/Key17"));
}

TEST(WinregTest, TruncatedAndMutatedHivesAreReadSafely) {
    HIVEX_REQUIRE_TOOLS();
    TempDir d;
    const std::vector<uint8_t> grown = readFile(grownHive(d));
    const std::string bcd = d.path("bcd");
    makeBCD(bcd, {{"{a}", bcdPartitionElement(1, 0x100000), bcdPartitionElement(1, 0x100000), true, "\\WINDOWS"}});
    const std::vector<uint8_t> store = readFile(bcd);
    ASSERT_GT(walkHive(grown.data(), grown.size()), 64u);
    ASSERT_GT(walkHive(store.data(), store.size()), 5u);

    // Cut at every length: the walk stays inside what is left.
    testing::internal::CaptureStderr();
    for (size_t n = 0; n <= store.size(); n++) walkHive(store.data(), n);
    for (size_t n = 0; n <= grown.size(); n += (n < 0x1100 ? 1 : 29)) walkHive(grown.data(), n);
    testing::internal::GetCapturedStderr();

    // Mutations: bytes changed at random, and 32-bit fields set to values
    // that reach past the end or wrap.
    std::mt19937 rng(20261219);
    const uint32_t extremes[] = {0, 0xFFFFFFFF, 0x7FFFFFFF, 0x80000000, 0xFFFFF000, 0x1000, 0xFFFF};
    for (const auto* image : {&grown, &store}) {
        for (int round = 0; round < (image == &store ? 1500 : 300); round++) {
            std::vector<uint8_t> m = *image;
            const int edits = 1 + int(rng() % 8);
            for (int e = 0; e < edits; e++) {
                const size_t at = 0x1000 + rng() % (m.size() - 0x1004);
                if (rng() % 2) {
                    m[at] = uint8_t(rng());
                } else {
                    const uint32_t v = extremes[rng() % std::size(extremes)];
                    std::memcpy(&m[at & ~size_t(3)], &v, 4);
                }
            }
            walkHive(m.data(), m.size());
        }
    }
}

}  // namespace
