#pragma once
// An HTTP request as a rig server received it.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavro::rig {

struct RecordedRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
    std::string body;
    int connection = 0;  // which TCP connection it came on: 1 for the first accepted, and so on

    // The first header of that name (ASCII case-insensitive), or the empty text.
    std::string Header(std::string_view name) const;
    bool HasHeader(std::string_view name) const;
};

}  // namespace tavro::rig
