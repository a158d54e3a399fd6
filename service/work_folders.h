// Building a front end's configuration at start-up.
//
// The upload and patch configurations create their default work folders
// beside the executable when they are built, and throw when one cannot be
// made (a file or a dangling link in its place, a folder without write
// access). A front end builds its configuration through makeToolConfig
// instead, so that failure reaches it as a reason to show and an exit
// status, never as an exception out of a static initialiser or a window's
// constructor.
//
// Threads: as the configuration's constructor; front ends call it on the
// main thread, after the tool (which sets the process locale) is built.
#pragma once

#include <exception>
#include <memory>
#include <string>

namespace KOVA::Service {

// The configuration, or null with `failure` set to the reason (the text of
// the exception the constructor raised) when it could not be built.
template <typename Config>
std::unique_ptr<Config> makeToolConfig(std::string& failure)
{
    try {
        return std::make_unique<Config>();
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown failure";
    }
    return nullptr;
}

}  // namespace KOVA::Service
