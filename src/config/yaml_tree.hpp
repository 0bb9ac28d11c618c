#pragma once
// A YAML document as our own tree. We build it from the parser's events rather than keep the
// parser's node objects, so every copy of a scalar (configured PINs among them) is ours and is
// wiped when the tree goes away.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavro::config {

struct YamlNode;
using YamlPtr = std::shared_ptr<const YamlNode>;

struct YamlNode {
    enum class Kind { Null, Scalar, Sequence, Map };

    Kind kind = Kind::Null;
    std::string text;                                      // Scalar
    bool plain = false;                                    // Scalar written without quotes or tag
    std::vector<YamlPtr> items;                            // Sequence
    std::vector<std::pair<std::string, YamlPtr>> entries;  // Map, in file order

    YamlNode() = default;
    YamlNode(const YamlNode&) = delete;
    YamlNode& operator=(const YamlNode&) = delete;
    ~YamlNode();

    // The value of the key matched without regard to ASCII letter case; with several matches
    // the last one. Null when absent or when this is no map.
    const YamlNode* Find(std::string_view key) const;
};

// "a text", "a list", "a map" or "nothing", for messages.
std::string_view KindName(YamlNode::Kind kind);

// Parses the first document of the text. An empty text gives a Null node. Aliases share the
// anchored node; an alias of a node that is not complete yet is an error, so the tree never
// holds a cycle.
std::expected<YamlPtr, std::string> ParseYaml(std::string_view text);

}  // namespace tavro::config
