#include "update/UpdaterFakes.h"

#include <QCoreApplication>
#include <algorithm>
#include <filesystem>
#include <QElapsedTimer>
#include <QTimer>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/Value.h"

extern char** environ;

namespace updater_test {

using update_test::readFile;
using update_test::run;
using update_test::writeFile;

void FakeUI::showAlert(const HVUpdaterAlert& a, AlertPlace place, QWidget*, std::function<void(int)> done) {
    alerts.push_back({a, place});
    int code = a.alternateButton.empty() ? kDefault : kAlternate;
    if (auto it = answers.find(a.title); it != answers.end()) code = it->second;
    if (code == kStaysUp) return;
    // A sheet ends later, from the event loop.
    QTimer::singleShot(0, [done, code] { done(code); });
}

std::vector<std::string> FakeUI::titles() const {
    std::vector<std::string> out;
    for (const auto& a : alerts) out.push_back(a.alert.title);
    return out;
}

int RecordingDelegate::count(const std::string& call) const {
    return static_cast<int>(std::count(calls.begin(), calls.end(), call));
}

namespace {

const char* kServerScript = R"PY(
import http.server, json, ssl, sys, time
routes_path, log_path, cert, key = sys.argv[1:5]

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"
    def do_GET(self):
        with open(log_path, "a") as log:
            log.write(self.path + "\n")
        with open(routes_path) as f:
            routes = json.load(f)
        r = routes.get(self.path)
        if r is None:
            r = {"status": 404, "headers": [], "body": "no such page"}
        body = open(r["file"], "rb").read() if r.get("file") else r.get("body", "").encode()
        self.send_response(r["status"])
        for k, v in r["headers"]:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        trickle = r.get("trickle", 0)
        if not trickle:
            self.wfile.write(body)
            return
        # One byte at a time, each after a pause: alive, but never done.
        try:
            for i in range(len(body)):
                self.wfile.write(body[i:i + 1])
                self.wfile.flush()
                time.sleep(trickle)
        except OSError:
            pass
    def log_message(self, *args):
        pass

server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
server.timeout = 30
print(server.server_address[1], flush=True)
# A bounded loop: at most 400 requests or waits.
for _ in range(400):
    server.handle_request()
)PY";

std::string jsonString(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

}  // namespace

LoopbackServer::LoopbackServer(const std::string& folder) : folder_(folder) {
    writeFile(folder_ + "/server.py", std::string(kServerScript));
    writeRoutes();
    writeFile(folder_ + "/requests.log", std::string());
    std::string cert = folder_ + "/cert.pem", key = folder_ + "/cert-key.pem";
    if (!run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + key + " -out " + cert +
             " -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 2>/dev/null"))
        return;
    certificates_ = QSslCertificate::fromPath(QString::fromStdString(cert));
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> args{"python3", folder_ + "/server.py", folder_ + "/routes.json",
                                  folder_ + "/requests.log", cert, key};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = ::posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
        pid_ = -1;
        ::close(out[0]);
        return;
    }
    std::string line;
    char c;
    while (line.size() < 16 && ::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    port_ = std::atoi(line.c_str());
}

LoopbackServer::~LoopbackServer() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

std::string LoopbackServer::url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
}

void LoopbackServer::route(const std::string& path, Route r) {
    routes_[path] = std::move(r);
    writeRoutes();
}

void LoopbackServer::writeRoutes() {
    std::string json = "{";
    bool first = true;
    for (const auto& [path, r] : routes_) {
        if (!first) json += ",";
        first = false;
        json += jsonString(path) + ":{\"status\":" + std::to_string(r.status) + ",\"headers\":[";
        for (size_t i = 0; i < r.headers.size(); ++i)
            json += (i ? "," : "") + std::string("[") + jsonString(r.headers[i].first) + "," +
                    jsonString(r.headers[i].second) + "]";
        json += "],\"file\":" + jsonString(r.file) + ",\"body\":" + jsonString(r.body) +
                ",\"trickle\":" + std::to_string(r.trickle) + "}";
    }
    json += "}";
    std::string temp = folder_ + "/routes.json.new";
    writeFile(temp, json);
    ::rename(temp.c_str(), (folder_ + "/routes.json").c_str());
}

std::vector<std::string> LoopbackServer::requests() const {
    std::ifstream in(folder_ + "/requests.log");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

bool spinUntil(const std::function<bool()>& done, int ms) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

std::string makeBundle(const std::string& folder, const std::string& name, const std::string& identifier,
                       const std::string& version, const std::string& executable, bool canSelfUpdate) {
    std::string bundle = folder + "/" + name + ".app";
    std::filesystem::create_directories(bundle + "/Contents/Linux");
    std::filesystem::create_directories(bundle + "/Contents/Resources");
    ValueDict info{{"CFBundleIdentifier", identifier},
                   {"CFBundleName", name},
                   {"CFBundleExecutable", "probe"},
                   {"CFBundleShortVersionString", version},
                   {"CFBundleVersion", "1"},
                   {"HVCanSelfUpdate", canSelfUpdate}};
    writeFile(bundle + "/Contents/Info.plist", Value(info).toXMLPlist());
    writeFile(bundle + "/Contents/Resources/notes.txt", "Version " + version + "\n");
    if (!executable.empty())
        std::filesystem::copy_file(executable, bundle + "/Contents/Linux/probe",
                                   std::filesystem::copy_options::overwrite_existing);
    return bundle;
}

KeyPair makeKeyPair(const std::string& folder, const std::string& name) {
    KeyPair k{folder + "/" + name + ".key", folder + "/" + name + ".pub", {}};
    if (!run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + k.privateKey + " 2>/dev/null") ||
        !run("openssl pkey -in " + k.privateKey + " -pubout -out " + k.publicKey))
        return {};
    auto pem = readFile(k.publicKey);
    k.publicPEM.assign(pem.begin(), pem.end());
    return k;
}

namespace {

std::string message(const std::string& archive, const std::string& bundle, const std::string& version,
                    const std::string& scratch) {
    std::vector<uint8_t> bytes = readFile(archive);
    for (char c : "\n" + bundle + "\n" + version) bytes.push_back(static_cast<uint8_t>(c));
    std::string path = scratch + "/message";
    writeFile(path, bytes);
    return path;
}

}  // namespace

std::string sign(const std::string& archive, const std::string& bundle, const std::string& version,
                 const KeyPair& key, const std::string& scratch) {
    std::string m = message(archive, bundle, version, scratch);
    auto b64 = run("openssl dgst -sha256 -sign " + key.privateKey + " " + m + " | base64 -w0");
    return b64 ? *b64 : std::string();
}

bool opensslVerifies(const std::string& archive, const std::string& bundle, const std::string& version,
                     const std::string& signatureBase64, const KeyPair& key, const std::string& scratch) {
    std::string m = message(archive, bundle, version, scratch);
    writeFile(scratch + "/signature.b64", signatureBase64);
    if (!run("base64 -d " + scratch + "/signature.b64 > " + scratch + "/signature.bin")) return false;
    return run("openssl dgst -sha256 -verify " + key.publicKey + " -signature " + scratch + "/signature.bin " + m +
               " >/dev/null")
        .has_value();
}

std::string feed(const std::string& bundle, const std::string& version, const std::string& url,
                 const std::string& signature, bool critical) {
    std::string sig = signature.empty() ? "" : " hv:signature=\"" + signature + "\"";
    std::string crit = critical ? " hv:critical=\"yes\"" : "";
    return "<?xml version=\"1.0\"?>\n<rss version=\"2.0\" xmlns:hv=\"http://www.halvorn.com/2006/hvupdate\">"
           "<channel><title>Probe</title><item><title>Probe " +
           version + "</title><description>Notes</description><enclosure url=\"" + url + "\" hv:bundle=\"" + bundle +
           "\" hv:version=\"" + version + "\"" + sig + crit + "/></item></channel></rss>\n";
}

}  // namespace updater_test

#include <QSettings>

namespace updater_test {

namespace {
update_test::TempDir& keyFolder() {
    static update_test::TempDir folder;
    return folder;
}
}  // namespace

const KeyPair& shippedKey() {
    static KeyPair k = makeKeyPair(keyFolder().path(), "shipped");
    return k;
}

const KeyPair& otherKey() {
    static KeyPair k = makeKeyPair(keyFolder().path(), "other");
    return k;
}

Harness::Harness(const std::string& executable) : server(dir.path()) {
    settings = std::make_unique<QSettings>(QString::fromStdString(dir.file("settings.ini")), QSettings::IniFormat);
    prefix = dir.file("prefix");
    std::filesystem::create_directories(prefix);
    downloadRoot = dir.file("tmp");
    std::filesystem::create_directories(downloadRoot);
    bundlePath = makeBundle(prefix, "Probe", kProbeBundle, "1.0", executable);
}

Harness::~Harness() { updater.reset(); }

HVUpdater* Harness::make(const std::string& feedURL) {
    updater.reset();
    HVUpdaterEnvironment env = environment;
    env.reachability = [this](const std::string& host) -> std::unique_ptr<HVReachability> {
        if (host.empty()) return nullptr;
        auto r = std::make_unique<FakeReachability>();
        r->current = 0;
        reachability = r.get();
        return r;
    };
    env.now = [this] { return now; };
    env.ui = ui;
    env.terminate = [this] {
        ++terminations;
        return terminateEnds;
    };
    env.additionalCACertificates = server.certificates();
    env.publicKeyPEM = shippedKey().publicPEM;
    env.temporaryRoot = downloadRoot;
    auto bundle = HVUpdateBundle::open(bundlePath);
    updater = HVUpdater::create(bundle, settings.get(), feedURL, env);
    if (updater) {
        updater->setDelegate(&delegate);
        reachability->current = kHVReachable;
    }
    return updater.get();
}

void Harness::serveFeed(const std::string& version, const std::string& archivePath, const std::string& signature,
                        bool critical) {
    server.route("/feed", {200, {{"Content-Type", "application/rss+xml"}}, {},
                           feed(kProbeBundle, version, server.url("/Probe-" + version + ".tar.gz"), signature,
                                critical)});
    if (!archivePath.empty())
        server.route("/Probe-" + version + ".tar.gz", {200, {{"Content-Type", "application/gzip"}}, archivePath, {}});
}

bool Harness::waitForState(int state, int ms) {
    return spinUntil([&] { return updater->state() == state; }, ms);
}

bool Harness::checkByUser(int state, int ms) {
    updater->checkForUpdates();
    return waitForState(state, ms);
}

bool Harness::waitForAlert(const std::string& title, int ms) {
    return spinUntil(
        [&] {
            auto t = ui->titles();
            return std::find(t.begin(), t.end(), title) != t.end();
        },
        ms);
}

}  // namespace updater_test
