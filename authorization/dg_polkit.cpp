// The installed tool's authority: polkit's CheckAuthorization on the system
// bus, for the process that the socket names.
#include <systemd/sd-bus.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "authorization/dg_authority.h"

#ifdef DISKGRANT_TEST_BUILD
#error "the test build links the test authority"
#endif

static sd_bus* g_bus;

static void connect_system_bus(void) {
    // secure_getenv answers nothing in a set-uid run, so a caller can never
    // name the bus the installed tool asks.
    const char* address = secure_getenv("DBUS_SYSTEM_BUS_ADDRESS");
    int r;
    if (address) {
        r = sd_bus_new(&g_bus);
        if (r >= 0) r = sd_bus_set_address(g_bus, address);
        if (r >= 0) r = sd_bus_set_bus_client(g_bus, 1);
        if (r >= 0) r = sd_bus_start(g_bus);
    } else {
        r = sd_bus_open_system(&g_bus);
    }
    // Connected and greeted while the tool is still root: polkit trusts a
    // root connection to ask for another process and to pass details.
    const char* name = nullptr;
    if (r >= 0) r = sd_bus_get_unique_name(g_bus, &name);
    if (r < 0) {
        fprintf(stderr, "diskgrant: unable to reach the system bus (%d).\n", -r);
        g_bus = sd_bus_flush_close_unref(g_bus);
    }
}

void dg_authority_init(void) { connect_system_bus(); }

dg_verdict dg_authority_check(const dg_caller* caller, const char* action, const dg_device* device, int interactive) {
    if (!dg_caller_still_valid(caller)) return DG_REFUSED;
    // Only the connection made at start-up, as root, can ask.
    sd_bus* bus = g_bus;
    if (!bus) return DG_FAILED;
    dg_drive drive;
    if (device) dg_drive_details("/sys", "/run/udev/data", device->rdev, &drive);

    sd_bus_message* m = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    dg_verdict verdict = DG_FAILED;
    int r = sd_bus_message_new_method_call(bus, &m, "org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority",
                                           "org.freedesktop.PolicyKit1.Authority", "CheckAuthorization");
    if (r >= 0)
        r = sd_bus_message_append(m, "(sa{sv})s", "unix-process", 3, "pid", "u", static_cast<uint32_t>(caller->pid),
                                  "start-time", "t", caller->start_time, "uid", "i", static_cast<int32_t>(caller->uid),
                                  action);
    if (r >= 0) {
        // The disk by its name (the prompt shows it), and what a local rule
        // may tell drives apart by.
        if (device)
            r = sd_bus_message_append(m, "a{ss}", 3, "device", device->canonical, "drive.serial", drive.serial,
                                      "drive.removable", drive.removable ? "true" : "false");
        else
            r = sd_bus_message_append(m, "a{ss}", 0);
    }
    if (r >= 0) r = sd_bus_message_append(m, "us", static_cast<uint32_t>(interactive ? 1 : 0), "");
    // An interactive check waits for the user at the authentication agent.
    if (r >= 0) r = sd_bus_call(bus, m, interactive ? 600ULL * 1000000ULL : 30ULL * 1000000ULL, &error, &reply);
    if (r < 0) {
        fprintf(stderr, "diskgrant: polkit check of %s failed (%s).\n", action,
                error.message ? error.message : strerror(-r));
        goto out;
    }
    {
        int authorized = 0, challenge = 0;
        r = sd_bus_message_enter_container(reply, 'r', "bba{ss}");
        if (r >= 0) r = sd_bus_message_read(reply, "bb", &authorized, &challenge);
        if (r < 0) goto out;
        int dismissed = 0;
        if (sd_bus_message_enter_container(reply, 'a', "{ss}") >= 0) {
            const char *key, *value;
            while (sd_bus_message_read(reply, "{ss}", &key, &value) > 0)
                if (strcmp(key, "polkit.dismissed") == 0 && strcmp(value, "true") == 0) dismissed = 1;
        }
        verdict = authorized ? DG_GRANTED : dismissed ? DG_DISMISSED : DG_REFUSED;
    }
out:
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(m);
    return verdict;
}
