// Requests through udisks2, against a stand-in service on a private bus of
// the test's own: the stand-in (sd-bus, in this process) answers the calls
// udisks2 answers, with udisks2's D-Bus types, refuses any other argument
// types, and records every call.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include <sys/mount.h>
#include <systemd/sd-bus.h>

#include "disk/DiskTestSupport.h"
#include "platform/diskarbitration/DAStatus.h"
#include "platform/diskarbitration/DiskActions.h"

using namespace disktest;

namespace {

constexpr const char* kRoot = "/org/freedesktop/UDisks2/";

// A dbus-daemon on a socket in a temporary folder, named as the system bus
// (DBUS_SYSTEM_BUS_ADDRESS) while it lives.
class PrivateBus {
public:
    PrivateBus() {
        const char* old = getenv("DBUS_SYSTEM_BUS_ADDRESS");
        // Kept apart from the string so that an unset variable and one set to an empty string are
        // each restored as they were.
        hadAddress_ = old != nullptr;
        if (old) saved_ = old;
    }
    ~PrivateBus() {
        stopDaemon(pid_);
        if (hadAddress_)
            setenv("DBUS_SYSTEM_BUS_ADDRESS", saved_.c_str(), 1);
        else
            unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
    // The environment changes only once the socket accepts connections, so a start that fails
    // leaves the system bus address alone.
    bool start() {
        std::string socket = (tmp_.path / "bus").string();
        // The open policy is what lets the test process own the udisks2 name and lets both ends
        // exchange messages.
        writeFile(tmp_.path / "bus.conf",
                  "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                  " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                  "<busconfig><type>system</type><listen>unix:path=" + socket + "</listen><auth>EXTERNAL</auth>"
                  "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
                  "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/></policy></busconfig>\n");
        // Without forking, the spawned child is the daemon itself, so pid_ is the process the
        // destructor has to stop.
        pid_ = spawnDaemon({"dbus-daemon", "--nofork", "--config-file=" + (tmp_.path / "bus.conf").string()});
        if (pid_ <= 0) return false;
        if (!testkit::wait_until([&] { return testkit::socket_accepts(socket); })) return false;
        address_ = "unix:path=" + socket;
        setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
        return true;
    }
    // Names a socket nobody listens on as the system bus.
    void pointNowhere() { setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (tmp_.path / "none").string()).c_str(), 1); }
    const std::string& address() const { return address_; }

private:
    TempDir tmp_;
    pid_t pid_ = -1;
    std::string address_, saved_;
    bool hadAddress_ = false;
};

// The stand-in for udisks2.
class FakeUDisks {
public:
    // One entry serves three answers: ResolveDevice matches node, the object path is built from
    // name, and Get returns drive.
    struct Block {
        std::string node;   // "/dev/NAME"
        std::string name;   // object name under block_devices/
        std::string drive;  // Block.Drive: an object path, "/" for none
    };
    // The service thread reads this without taking lock_, so it must not change while that thread
    // runs.
    std::vector<Block> blocks;  // set before start()

    // The thread must be joined before its member is destroyed, since destroying a joinable
    // std::thread ends the process.
    ~FakeUDisks() { stop(); }

    // Returns false at the first step that fails and leaves bus_ for stop() to release. The
    // handler is in place before the name is claimed, so whoever finds the name also finds the
    // objects behind it.
    bool start(const std::string& address) {
        // Being a bus client makes sd-bus send the Hello call, which a message bus requires before
        // it gives out a connection name.
        if (sd_bus_new(&bus_) < 0 || sd_bus_set_address(bus_, address.c_str()) < 0 ||
            sd_bus_set_bus_client(bus_, 1) < 0 || sd_bus_start(bus_) < 0)
            return false;
        // A fallback covers the path and everything below it, so one handler serves the manager,
        // the block devices and the drives.
        if (sd_bus_add_fallback(bus_, nullptr, "/org/freedesktop/UDisks2", &FakeUDisks::handle, this) < 0) return false;
        if (sd_bus_request_name(bus_, "org.freedesktop.UDisks2", 0) < 0) return false;
        thread_ = std::thread([this] {
            while (!stop_) {
                int r = sd_bus_process(bus_, nullptr);
                // A positive result means something was processed and more may be queued, so
                // waiting comes only after a zero.
                if (r > 0) continue;
                if (r < 0) break;
                // The limit is 50000 microseconds, so the loop looks at stop_ again after at most
                // about 50 ms of silence.
                sd_bus_wait(bus_, 50000);
            }
        });
        return true;
    }
    // The connection is released only after the thread has left it, as sd-bus connections are not
    // made for use from two threads at once. A second call finds no thread and a null bus_ and
    // does nothing, so the destructor may follow an explicit stop.
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (bus_) sd_bus_flush_close_unref(bus_);
        bus_ = nullptr;
    }
    // Returns a copy, so a test can compare and erase entries while the service goes on recording.
    std::vector<std::string> calls() {
        std::lock_guard g(lock_);
        return calls_;
    }
    void clearCalls() {
        std::lock_guard g(lock_);
        calls_.clear();
    }
    // "Interface.Method" -> the D-Bus error name it answers with.
    void setErrors(std::map<std::string, std::string> errors) {
        std::lock_guard g(lock_);
        // Replaces the whole table; an empty map makes the listed methods succeed again.
        errors_ = std::move(errors);
    }

private:
    void record(const std::string& line) {
        std::lock_guard g(lock_);
        calls_.push_back(line);
    }
    // Reads an a{sv} of Booleans and strings as "k=v,k=v".
    static std::string readOptions(sd_bus_message* m) {
        std::string out;
        // "?" marks an argument that could not be opened as a dictionary, so it shows up in the
        // recorded call.
        if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return "?";
        // Entering gives 0 at the end of the array and a negative value on error; both end the
        // loop.
        while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
            const char* key = nullptr;
            char type = 0;
            const char* contents = nullptr;
            sd_bus_message_read(m, "s", &key);
            // A variant can be entered only by naming the type it holds, so that type is looked up
            // first.
            sd_bus_message_peek_type(m, &type, &contents);
            std::string value = "?";
            if (contents && sd_bus_message_enter_container(m, 'v', contents) >= 0) {
                if (std::string(contents) == "b") {
                    // sd-bus stores a D-Bus Boolean in an int; a C++ bool would be too small for
                    // it.
                    int b = 0;
                    sd_bus_message_read(m, "b", &b);
                    value = b ? "true" : "false";
                } else if (std::string(contents) == "s") {
                    const char* s = nullptr;
                    sd_bus_message_read(m, "s", &s);
                    value = s ? s : "";
                } else {
                    // A container cannot be left until it has been read to its end, so other types
                    // are skipped and stay "?".
                    sd_bus_message_skip(m, contents);
                }
                sd_bus_message_exit_container(m);
            }
            sd_bus_message_exit_container(m);
            // Entries keep the order of the message: a single force option set to true gives
            // "force=true", and an empty dictionary gives "".
            out += (out.empty() ? "" : ",") + std::string(key ? key : "") + "=" + value;
        }
        // Leaving the array moves on to the next argument, which ResolveDevice needs for its
        // second dictionary.
        sd_bus_message_exit_container(m);
        return out;
    }
    // Gives null for a path that is not a listed block device, such as a drive or the manager.
    const Block* byObject(const std::string& path) const {
        for (auto& b : blocks)
            if (path == kRoot + std::string("block_devices/") + b.name) return &b;
        return nullptr;
    }

    // Runs on the service thread for each message under the udisks2 path. Returning 1 means the
    // call has been answered; returning 0 leaves it to sd-bus, which answers an unknown call with
    // an error. Arguments are read only after their signature has been checked, and a call is
    // recorded before its reply is sent, so it is in the list by the time the caller goes on.
    static int handle(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* self = static_cast<FakeUDisks*>(userdata);
        if (!sd_bus_message_is_method_call(m, nullptr, nullptr)) return 0;
        std::string path = sd_bus_message_get_path(m);
        // A D-Bus method call may omit its interface, and a std::string cannot be built from null.
        std::string iface = sd_bus_message_get_interface(m) ? sd_bus_message_get_interface(m) : "";
        std::string member = sd_bus_message_get_member(m);
        std::string sig = sd_bus_message_get_signature(m, 1);
        // Shortens the path for the record: "/org/freedesktop/UDisks2/drives/QV_Busy" becomes
        // "drives/QV_Busy".
        std::string where = path.compare(0, std::strlen(kRoot), kRoot) == 0 ? path.substr(std::strlen(kRoot)) : path;
        // "org.freedesktop.UDisks2.Loop" becomes "Loop". Without a dot rfind gives npos, and npos
        // + 1 wraps to 0, which keeps the whole string.
        const std::string shortIface = iface.substr(iface.rfind('.') + 1);
        // On a mismatch it sends the error reply itself, so the caller only returns 1. The
        // mismatch is recorded as well, which makes a test's comparison of calls fail visibly.
        auto expect = [&](const char* want) {
            if (sig == want) return true;
            self->record(where + " " + shortIface + "." + member + " bad signature " + sig);
            sd_bus_reply_method_errorf(m, "org.freedesktop.DBus.Error.InvalidArgs", "Expected %s, got %s", want,
                                       sig.c_str());
            return false;
        };
        // Answers with the error set for this method, if there is one, and tells the caller
        // whether it did.
        auto refused = [&]() {
            std::string error;
            {
                // The name is copied out in this inner block so that the lock is no longer held
                // while the reply is sent.
                std::lock_guard g(self->lock_);
                auto it = self->errors_.find(shortIface + "." + member);
                if (it == self->errors_.end()) return false;
                error = it->second;
            }
            sd_bus_reply_method_errorf(m, error.c_str(), "Refused by the test service");
            return true;
        };

        if (iface == "org.freedesktop.UDisks2.Manager" && member == "ResolveDevice") {
            if (!expect("a{sv}a{sv}")) return 1;
            std::string device = readOptions(m);
            // The second dictionary holds the call's general options, which are read and left out
            // of the record.
            readOptions(m);
            self->record(where + " ResolveDevice(" + device + ")");
            sd_bus_message* reply = nullptr;
            sd_bus_message_new_method_return(m, &reply);
            // Opened even when no block matches, so an unknown device gets an empty array and not
            // an error.
            sd_bus_message_open_container(reply, 'a', "o");
            for (auto& b : self->blocks)
                if (device == "path=" + b.node)
                    sd_bus_message_append(reply, "o", (kRoot + std::string("block_devices/") + b.name).c_str());
            sd_bus_message_close_container(reply);
            sd_bus_send(nullptr, reply, nullptr);
            // Sending takes a reference of its own, so the one from creating the reply is given
            // back here.
            sd_bus_message_unref(reply);
            return 1;
        }
        if (iface == "org.freedesktop.DBus.Properties" && member == "Get") {
            if (!expect("ss")) return 1;
            const char *i = nullptr, *p = nullptr;
            sd_bus_message_read(m, "ss", &i, &p);
            self->record(where + " Get(" + std::string(i) + "." + p + ")");
            const Block* b = self->byObject(path);
            if (b && std::string(i) == "org.freedesktop.UDisks2.Block" && std::string(p) == "Drive") {
                // The reply is a variant holding an object path, so "/" goes out as a valid path
                // for a device without a drive.
                sd_bus_reply_method_return(m, "v", "o", b->drive.c_str());
                return 1;
            }
            sd_bus_reply_method_errorf(m, "org.freedesktop.DBus.Error.UnknownProperty", "No such property");
            return 1;
        }
        struct Method {
            const char* iface;
            const char* member;
            const char* signature;
        } methods[] = {
            {"org.freedesktop.UDisks2.Filesystem", "Mount", "a{sv}"},
            {"org.freedesktop.UDisks2.Filesystem", "Unmount", "a{sv}"},
            {"org.freedesktop.UDisks2.Filesystem", "SetLabel", "sa{sv}"},
            {"org.freedesktop.UDisks2.Loop", "Delete", "a{sv}"},
            {"org.freedesktop.UDisks2.Drive", "Eject", "a{sv}"},
        };
        // Interface and member must both match a row. A call that matches none falls through to
        // the final return 0.
        for (auto& k : methods) {
            if (iface != k.iface || member != k.member) continue;
            if (!expect(k.signature)) return 1;
            std::string args;
            if (member == "SetLabel") {
                const char* label = nullptr;
                sd_bus_message_read(m, "s", &label);
                // The semicolon sets the label apart from the options: "New Name" with no options
                // is recorded as "New Name;".
                args = std::string(label ? label : "") + ";";
            }
            args += readOptions(m);
            // Recorded ahead of the refusal, so a refused request still shows the call it made.
            self->record(where + " " + shortIface + "." + member + "(" + args + ")");
            if (refused()) return 1;
            // Mount alone returns a value, the mount path. The comma makes the handler return 1
            // whatever the reply function gives.
            if (member == "Mount") return sd_bus_reply_method_return(m, "s", "/run/media/test/QVTEST"), 1;
            sd_bus_reply_method_return(m, "");
            return 1;
        }
        return 0;
    }

    sd_bus* bus_ = nullptr;
    std::thread thread_;
    // Set by the test's thread and read by the service thread without the lock, hence atomic.
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::vector<std::string> calls_;
    std::map<std::string, std::string> errors_;
};

// Brings up the bus but not the service, which each test starts if it wants one. That leaves room
// for a test without udisks2 and for one that changes the blocks first.
class DiskArbUDisksService : public ::testing::Test {
protected:
    void SetUp() override {
        if (!haveTool("dbus-daemon")) GTEST_SKIP() << "dbus-daemon is not installed (scripts/packages/disk.txt lists it)";
        ASSERT_TRUE(bus.start());
        // One device with a drive, one without, one whose drive refuses in the eject case, and a
        // loop device, which is ejected by deleting it.
        service.blocks = {
            {"/dev/qvsda", "qvsda", "/org/freedesktop/UDisks2/drives/QV_Disk_1"},
            {"/dev/qvsdb", "qvsdb", "/"},
            {"/dev/qvsdc", "qvsdc", "/org/freedesktop/UDisks2/drives/QV_Busy"},
            {"/dev/loop97", "loop97", "/"},
        };
    }
    PrivateBus bus;
    // Declared after the bus and so destroyed first, which closes the connection while the daemon
    // still runs.
    FakeUDisks service;
};

TEST_F(DiskArbUDisksService, RequestsReachTheServiceWithItsTypes) {
    ASSERT_TRUE(service.start(bus.address()));
    ASSERT_TRUE(HVDiskActions::udisksAvailable());
    HVDiskActions a(HVDiskActions::Backend::UDisks);
    using T = HVDiskActions::Target;
    // A row gives the request, the errors the service should answer with, and the result and calls
    // expected from it.
    struct Case {
        const char* what;
        std::function<HVDAResult()> request;
        std::map<std::string, std::string> errors;
        uint32_t status;
        std::string reason;
        std::vector<std::string> calls;  // after ResolveDevice
    } cases[] = {
        {"eject a drive", [&] { return a.eject({"/dev/qvsda", "", ""}, {}, 0); }, {}, HVDAStatus::Success, "",
         {"block_devices/qvsda Get(org.freedesktop.UDisks2.Block.Drive)", "drives/QV_Disk_1 Drive.Eject()"}},
        {"eject a block device without a drive", [&] { return a.eject({"/dev/qvsdb", "", ""}, {}, 0); }, {},
         HVDAStatus::Unsupported, "No drive to eject for /dev/qvsdb",
         {"block_devices/qvsdb Get(org.freedesktop.UDisks2.Block.Drive)"}},
        {"eject refused", [&] { return a.eject({"/dev/qvsdc", "", ""}, {}, 0); },
         {{"Drive.Eject", "org.freedesktop.UDisks2.Error.DeviceBusy"}}, HVDAStatus::Busy, "Refused by the test service",
         {"block_devices/qvsdc Get(org.freedesktop.UDisks2.Block.Drive)", "drives/QV_Busy Drive.Eject()"}},
        {"eject a loop device", [&] { return a.eject({"/dev/loop97", "", ""}, {}, 0); }, {}, HVDAStatus::Success, "",
         {"block_devices/loop97 Loop.Delete()"}},
        {"mount", [&] { return a.mount(T{"/dev/qvsda", "ext4", "L"}, "", 0); }, {}, HVDAStatus::Success, "",
         {"block_devices/qvsda Filesystem.Mount()"}},
        {"forced unmount", [&] { return a.unmount(T{"/dev/qvsda", "ext4", "L"}, HVDAOption::Force); }, {},
         HVDAStatus::Success, "", {"block_devices/qvsda Filesystem.Unmount(force=true)"}},
        {"unmount refused", [&] { return a.unmount(T{"/dev/qvsda", "ext4", "L"}, 0); },
         {{"Filesystem.Unmount", "org.freedesktop.UDisks2.Error.NotMounted"}}, HVDAStatus::NotMounted,
         "Refused by the test service", {"block_devices/qvsda Filesystem.Unmount(force=false)"}},
        {"rename", [&] { return a.rename(T{"/dev/qvsda", "ext4", "L"}, "New Name"); }, {}, HVDAStatus::Success, "",
         {"block_devices/qvsda Filesystem.SetLabel(New Name;)"}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        service.setErrors(k.errors);
        service.clearCalls();
        HVDAResult r = k.request();
        EXPECT_EQ(r.status, k.status);
        EXPECT_EQ(r.reason, k.reason);
        auto calls = service.calls();
        ASSERT_FALSE(calls.empty());
        // The device lookup must come first; it is then erased, so the table lists only what
        // follows it.
        EXPECT_EQ(calls[0].rfind("Manager ResolveDevice(path=/dev/", 0), 0u) << calls[0];
        calls.erase(calls.begin());
        EXPECT_EQ(calls, k.calls);
        if (std::string(k.what) == "mount") {
            EXPECT_EQ(r.mountPath, "/run/media/test/QVTEST");
        }
    }
}

TEST_F(DiskArbUDisksService, WithoutTheServiceRequestsSayItIsNotRunning) {
    HVDiskActions a(HVDiskActions::Backend::UDisks);
    HVDiskActions::Target t{"/dev/qvsda", "ext4", "L"};
    for (bool busRuns : {true, false}) {
        SCOPED_TRACE(busRuns ? "a bus without udisks2" : "no system bus");
        // The first round has a bus on which nobody owns the udisks2 name, the second an address
        // that cannot be connected to. Both must give the same answer.
        if (!busRuns) bus.pointNowhere();
        EXPECT_FALSE(HVDiskActions::udisksAvailable());
        for (auto r : {a.mount(t, "", 0), a.unmount(t, 0), a.eject(t, {}, 0), a.rename(t, "N")}) {
            EXPECT_EQ(r.status, HVDAStatus::NotReady);
            // Only the start of the reason is compared, so any detail after it may differ between
            // the two rounds.
            EXPECT_EQ(r.reason.rfind("udisks2 is not running", 0), 0u) << r.reason;
        }
    }
}

TEST_F(DiskArbUDisksService, DevicesTheServiceDoesNotKnowUseTheSystemCallsAsRoot) {
    if (geteuid() != 0) GTEST_SKIP() << "the system calls need root";
    for (const char* tool : {"losetup", "mkfs.ext4", "findmnt"})
        if (!haveTool(tool)) GTEST_SKIP() << tool << " is not installed (scripts/packages/disk.txt lists it)";
    // udisks2 without a udev daemon knows no devices.
    service.blocks.clear();
    ASSERT_TRUE(service.start(bus.address()));
    TempDir tmp;
    std::string image = (tmp.path / "fb.img").string();
    ASSERT_EQ(run({"truncate", "-s", "16M", image}).status, 0);
    ASSERT_EQ(run({"mkfs.ext4", "-q", "-F", "-L", "QVFALLBACK", image}).status, 0);
    std::unique_ptr<testkit::LoopDevice> holder;
    std::string why;
    const std::string loop = attachLoop(holder, image, &why);
    ASSERT_FALSE(loop.empty()) << why;
    HVDiskActions::Target t{loop, "ext4", "QVFALLBACK"};

    // Asked for udisks2 only, the answer is udisks2's.
    auto only = HVDiskActions(HVDiskActions::Backend::UDisks).mount(t, "", 0);
    // The service is there but has no such object, so this is NotFound and not the NotReady of an
    // absent service.
    EXPECT_EQ(only.status, HVDAStatus::NotFound);
    EXPECT_EQ(only.reason, "No udisks2 object for " + loop);

    HVDiskActions a;  // automatic
    service.clearCalls();
    auto m = a.mount(t, "", 0);
    EXPECT_TRUE(m.ok()) << m.reason;
    // The service got the lookup and no Mount call, so the mount that succeeded was made by the
    // system calls.
    EXPECT_EQ(service.calls(), (std::vector<std::string>{"Manager ResolveDevice(path=" + loop + ")"}));
    EXPECT_EQ(trim(run({"findmnt", "-n", "-o", "TARGET", "--source", loop}).out), m.mountPath);
    auto u = a.unmount(t, 0);
    EXPECT_TRUE(u.ok()) << u.reason;
    // findmnt exits with a failure when it finds no mount for the source.
    EXPECT_NE(run({"findmnt", "--source", loop}).status, 0);
    // If a step failed, a lazy detach keeps the volume from staying mounted on the loop device.
    if (!m.ok() || !u.ok()) umount2(m.mountPath.c_str(), MNT_DETACH);
}

}  // namespace
