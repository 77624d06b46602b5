// A stand-in application for the installation tests: it first lets the
// updater finish a pending self-update, then says which version it is, on
// standard output and in the file $QV_RELAUNCH_LOG.
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "update/HVUpdater.h"

int main(int argc, char** argv) {
    HVUpdater::checkForSelfUpdate(argc, argv);
    auto bundle = HVUpdateBundle::mainBundle();
    std::string line = "version " + (bundle ? bundle->string("CFBundleShortVersionString") : std::string("unknown")) +
                       " at " + (bundle ? bundle->path() : std::string("?"));
    std::puts(line.c_str());
    if (const char* log = std::getenv("QV_RELAUNCH_LOG")) std::ofstream(log, std::ios::app) << line << "\n";
    return 0;
}
