// What a router, or any machine on the local network that answers in its place, sends back:
// NAT-PMP replies, SSDP answers and UPnP device descriptions.
#include "FuzzCheck.h"

#include "call/transport/PortMapper.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

using namespace qev;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Datagrams are cut to the receive buffers the port mapper uses.
    const std::span<const uint8_t> bytes(data, size);
    (void)PortMapper::natPMPMappedPort(bytes.first(std::min<size_t>(size, 16)));
    if (auto address = PortMapper::natPMPPublicAddress(bytes.first(std::min<size_t>(size, 12)))) {
        in_addr parsed{};
        QEV_FUZZ_CHECK(inet_pton(AF_INET, address->c_str(), &parsed) == 1);
    }
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto location = PortMapper::ssdpLocation(text.substr(0, 4096))) {
        QEV_FUZZ_CHECK(!location->empty());
        (void)PortMapper::controlURL(*location, "/ctl/IPConn");
    }
    if (auto control = PortMapper::findControl(text)) {
        QEV_FUZZ_CHECK(text.find(control->first) != std::string_view::npos);
        if (auto url = PortMapper::controlURL("http://192.168.1.1:5000/rootDesc.xml?x=1", control->second)) {
            QEV_FUZZ_CHECK(!url->empty());
        }
    }
    return 0;
}
