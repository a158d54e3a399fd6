// URLMirrorDataMap: the static table of mirror hosts that the request sender
// tries once after a failed first attempt.
//
// A key is a request URL's host immediately followed by its path (no scheme,
// port, query or fragment); its value is the host and path to use instead,
// in the same form, which may carry a port ("host:port/path"). The table
// lists the provision endpoints of the test and live environments only; no
// launcher request of the publishing tools is in it, so those are never
// retried.
//
// Thread: read without a lock on whichever thread sends a request;
// storeMirrorServer must not run while requests are in flight.
#pragma once

#include <string>
#include <unordered_map>

namespace KOVA::Protocol {

class URLMirrorDataMap {
public:
    using MirrorMap = std::unordered_map<std::string, std::string>;

    // A copy of the whole table: changing it leaves the table as it was.
    static MirrorMap getMirrorServer();

    // Replaces the table by a copy of `servers`; handed the table itself, it
    // does nothing.
    static void storeMirrorServer(const MirrorMap& servers);

private:
    static MirrorMap mirrorServerMap;
};

}  // namespace KOVA::Protocol
