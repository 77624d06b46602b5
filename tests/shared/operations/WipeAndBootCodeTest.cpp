// Wipe and MBR boot code: a wiped partition reads as zeros and its
// neighbours keep their bytes (chunk boundaries and a large partition); our
// boot code boots an active partition under qemu and prints its messages;
// the recogniser knows both images and nothing else.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "disk/DiskCache.h"
#include "shared/gpt/GPTMapTestSupport.h"
#include "shared/gpt/GPTTestSupport.h"
#include "shared/operations/DiskOpsTestSupport.h"
#include "shared/operations/PartWriteMBRBootCodeOperation.h"

using namespace gpttest;
using namespace diskopstest;

namespace {

std::string idAt(const std::string& img, uint64_t base) {
    std::string out;
    const std::string py =
        "import json,sys\n"
        "m=json.load(sys.stdin)\n"
        "print([p['id'] for p in m['partitions'] if not p['free'] and p['base']==int(sys.argv[1])][0])\n";
    run(std::string(QVDRIVE_PATH) + " show " + q(img) + " --json | python3 -c " + q(py) + " " + std::to_string(base),
        &out, false);
    return out.substr(0, out.find('\n'));
}

bool readsAsZeros(const std::string& img, const Extent& e) {
    return run("dd if=" + q(img) + " bs=512 skip=" + std::to_string(e.base) + " count=" + std::to_string(e.size) +
               " status=none | cmp -n " + std::to_string(e.size * 512) + " - /dev/zero") == 0;
}

TEST(Wipe, ZeroesExactlyThePartition) {
    if (!requireTools({"sgdisk", "cmp", "md5sum"})) return;
    // 1024 blocks: the final write alone; 1025: one chunk and one block; a
    // large one: many chunks and a short tail. Neighbours touch each side.
    const std::vector<Extent> parts = {{2048, 1024}, {3072, 1025}, {4097, 7}, {4104, 150001}, {154105, 1024}};
    for (size_t wiped : {0u, 1u, 3u}) {
        SCOPED_TRACE(parts[wiped].size);
        TempDir tmp;
        const std::string img = tmp.path("d.img");
        makeImage(img, 200000ull * 512);
        std::string layout = "sgdisk -a 1";
        for (size_t i = 0; i < parts.size(); i++)
            layout += " -n " + std::to_string(i + 1) + ":" + std::to_string(parts[i].base) + ":+" +
                      std::to_string(parts[i].size) + " -t " + std::to_string(i + 1) + ":AF00";
        ASSERT_EQ(run(layout + " " + q(img)), 0);
        fillRandom(img, parts);
        const auto before = partitionSums(img, parts);
        std::string out;
        ASSERT_EQ(qvdrive("run " + q(img) + " --json --commit " + q("wipe " + idAt(img, parts[wiped].base)), &out), 0)
            << out;
        EXPECT_NE(out.find("Partition will be wiped."), std::string::npos) << out;
        EXPECT_NE(out.find("wipe " + img + " " + std::to_string(wiped)), std::string::npos) << out;
        EXPECT_TRUE(readsAsZeros(img, parts[wiped]));
        const auto after = partitionSums(img, parts);
        for (size_t i = 0; i < parts.size(); i++)
            if (i != wiped) {
                EXPECT_EQ(after[i], before[i]) << "neighbour at " << parts[i].base;
            }
        out.clear();
        run("sgdisk -v " + q(img), &out);
        EXPECT_NE(out.find("No problems found"), std::string::npos) << out;
    }
}

std::vector<uint8_t> image(const char* name) {
    std::ifstream in(std::string(QV_BOOTCODE_DIR) + "/" + name, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(MBRBootCode, BothImagesAreRecognisedAndNothingElse) {
    const auto a = image("mbr"), b = image("mbr-plain");
    ASSERT_EQ(a.size(), 440u);
    ASSERT_EQ(b.size(), 440u);
    ASSERT_NE(a, b);
    auto flipped = a;
    flipped[439] ^= 1;
    auto shortened = b;
    shortened[0] ^= 0x80;
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"written image", a, true},   {"plain image", b, true},           {"zeros", std::vector<uint8_t>(440), false},
        {"one bit off", flipped, false}, {"first byte off", shortened, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const std::string img = tmp.path("d.img");
        makeImage(img, 4096ull * 512);
        writeBytes(img, 0, c.bytes);
        OpenImage open(img);
        EXPECT_EQ(PartWriteMBRBootCodeOperation::doesDiskHaveMBRBootCode(*open.cache), c.expected);
    }
}

TEST(MBRBootCode, WrittenOnGUIDDisksOnly) {
    if (!requireTools({"sgdisk", "sfdisk"})) return;
    TempDir tmp;
    const std::string gpt = tmp.path("g.img"), pc = tmp.path("p.img");
    makeImage(gpt, 65536ull * 512);
    makeImage(pc, 65536ull * 512);
    ASSERT_EQ(run("sgdisk -n 1:2048:+4096 -t 1:AF00 " + q(gpt)), 0);
    ASSERT_EQ(run("echo 'start=2048, size=4096, type=83' | sfdisk -q " + q(pc)), 0);
    std::string out;
    ASSERT_EQ(qvdrive("run " + q(gpt) + " --commit bootcode", &out), 0) << out;
    EXPECT_NE(out.find("write-mbr-boot-code"), std::string::npos) << out;
    EXPECT_EQ(readBytes(gpt, 0, 440), image("mbr"));
    out.clear();
    run("sgdisk -v " + q(gpt), &out);
    EXPECT_NE(out.find("No problems found"), std::string::npos) << out;
    const auto before = readBytes(pc, 0, 512);
    EXPECT_EQ(qvdrive("run " + q(pc) + " --commit bootcode", &out), 1) << out;
    EXPECT_EQ(readBytes(pc, 0, 512), before);
}

// Boots the image headless and answers what reached the debug port, or
// else the text on the screen, once either shows `want` (looking again and
// again, for at most five minutes). The screen is read through qemu's
// monitor: a command is done when the monitor prompts again.
std::string boot(const std::string& dir, const std::string& img, const std::string& want) {
    const std::string py =
        "import os,socket,subprocess,sys,time\n"
        "d,img,want=sys.argv[1:4]\n"
        "log=d+'/dbg.log'; sock=d+'/mon.sock'; vga=d+'/vga.bin'\n"
        "p=subprocess.Popen(['qemu-system-x86_64','-display','none','-no-reboot','-m','32',\n"
        "  '-drive','file='+img+',format=raw,if=ide','-debugcon','file:'+log,\n"
        "  '-monitor','unix:'+sock+',server,nowait'],stdout=subprocess.DEVNULL,stderr=subprocess.DEVNULL)\n"
        "def prompt(s):\n"
        "  got=b''\n"
        "  while not got.endswith(b'(qemu) '):\n"
        "    c=s.recv(4096)\n"
        "    if not c: raise EOFError('the monitor closed')\n"
        "    got+=c\n"
        "seen=''; mon=None\n"
        "try:\n"
        "  end=time.time()+300\n"
        "  while time.time()<end and p.poll() is None:\n"
        "    if os.path.exists(log) and open(log,'rb').read():\n"
        "      seen='port:'+open(log,'rb').read().decode('latin1')\n"
        "      if want in seen: break\n"
        "    if mon is None and os.path.exists(sock):\n"
        "      mon=socket.socket(socket.AF_UNIX); mon.settimeout(300); mon.connect(sock); prompt(mon)\n"
        "    if mon is not None:\n"
        "      mon.sendall(('pmemsave 0xb8000 4000 \"'+vga+'\"\\n').encode()); prompt(mon)\n"
        "      seen='screen:'+open(vga,'rb').read()[0::2].decode('latin1')\n"
        "      if want in seen: break\n"
        "    time.sleep(0.1)\n"
        "finally:\n"
        "  if mon is not None: mon.close()\n"
        "  p.kill(); p.wait()\n"
        "print(seen)\n";
    std::string out;
    run("python3 -c " + q(py) + " " + q(dir) + " " + q(img) + " " + q(want), &out, false);
    return out;
}

TEST(MBRBootCode, BootsTheActivePartitionUnderQemu) {
    if (!requireTools({"qemu-system-x86_64", "sfdisk", "python3"})) return;
    // The partition's first sector: writes "QV" to port 0xE9 and halts.
    const std::vector<uint8_t> marker = {0xBA, 0xE9, 0x00, 0xB0, 'Q', 0xEE, 0xB0, 'V', 0xEE, 0xFA, 0xF4, 0xEB, 0xFD};
    struct Case {
        const char* name;
        uint8_t status;      // the entry's status byte
        bool signed_;        // the partition's first sector ends in 55AA
        const char* expect;  // on the debug port or the screen
    };
    const std::vector<Case> cases = {
        {"active", 0x80, true, "port:QV"},
        {"no active entry", 0x00, true, "No active partition"},
        {"bad status byte", 0x12, true, "Bad partition table"},
        {"no system", 0x80, false, "No system on the active partition"},
    };
    for (const char* name : {"mbr", "mbr-plain"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(name) + ": " + c.name);
            TempDir tmp;
            const std::string img = tmp.path("d.img");
            makeImage(img, 8192ull * 512);
            ASSERT_EQ(run("echo 'start=2048, size=4096, type=83' | sfdisk -q " + q(img)), 0);
            writeBytes(img, 0, image(name));
            writeBytes(img, 446, {c.status});
            std::vector<uint8_t> vbr(512, 0);
            std::copy(marker.begin(), marker.end(), vbr.begin());
            if (c.signed_) vbr[510] = 0x55, vbr[511] = 0xAA;
            writeBytes(img, 2048 * 512, vbr);
            const std::string seen = boot(tmp.path(""), img, c.expect);
            EXPECT_NE(seen.find(c.expect), std::string::npos) << seen;
            if (c.status != 0x80 || !c.signed_) {
                EXPECT_EQ(seen.find("port:"), std::string::npos) << seen;
            }
        }
    }
}

}  // namespace
