#include "update/HVReachability.h"

#include <QNetworkInformation>
#include <QProcess>
#include <QStandardPaths>

HVNetworkInformationReachability::HVNetworkInformationReachability() {
    if (!QNetworkInformation::instance()) QNetworkInformation::loadDefaultBackend();
    if (auto* info = QNetworkInformation::instance()) {
        connect(info, &QNetworkInformation::reachabilityChanged, this, [this] {
            if (callback_) callback_(flags());
        });
    }
}

uint32_t HVNetworkInformationReachability::flags() {
    auto* info = QNetworkInformation::instance();
    if (!info) return kHVReachable;
    switch (info->reachability()) {
    case QNetworkInformation::Reachability::Online:
    case QNetworkInformation::Reachability::Unknown: return kHVReachable;
    case QNetworkInformation::Reachability::Disconnected:
    case QNetworkInformation::Reachability::Local:
    case QNetworkInformation::Reachability::Site: return 0;
    }
    return kHVReachable;
}

bool HVNetworkInformationReachability::canOpenConnectionSettings() const {
    return !QStandardPaths::findExecutable("nm-connection-editor").isEmpty();
}

void HVNetworkInformationReachability::openConnectionSettings() {
    QString tool = QStandardPaths::findExecutable("nm-connection-editor");
    if (!tool.isEmpty()) QProcess::startDetached(tool, {});
}

HVReachabilityFactory hv_default_reachability_factory() {
    return [](const std::string& host) -> std::unique_ptr<HVReachability> {
        if (host.empty()) return nullptr;
        return std::make_unique<HVNetworkInformationReachability>();
    };
}
