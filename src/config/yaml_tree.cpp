/*
 * Builds a YamlNode tree from yaml-cpp's events for the first document. TreeBuilder keeps a stack
 * of open collections. Scalars, nulls and aliases are added to the top frame. A collection's node
 * is pushed on its start event and added to its parent on its end event. The first node added
 * while the stack is empty becomes the root. Maps are filled pair by pair through each frame's
 * haveKey/key state. Anchored collections are recorded only once complete. ParseYaml turns every
 * failure into text, with a 1-based position where one is known.
 */
#include "config/yaml_tree.hpp"

#include <map>
#include <optional>
#include <spanstream>
#include <stdexcept>

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include "util/secret.hpp"

namespace tavro::config {
namespace {

// Only ASCII A–Z fold; every other byte, UTF-8 bytes included, must match exactly.
bool equalFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Carries the event's position, so ParseYaml can prefix this message the same way as the parser's
// own errors.
struct BuildError : std::runtime_error {
    BuildError(const YAML::Mark& m, const std::string& what) : std::runtime_error(what), mark(m) {}
    YAML::Mark mark;
};

class TreeBuilder : public YAML::EventHandler {
  public:
    // When no event produced a node (an empty text), a fresh Null node is returned, so callers
    // never get a null pointer.
    YamlPtr root() const { return root_ ? root_ : std::make_shared<const YamlNode>(); }

    void OnDocumentStart(const YAML::Mark&) override {}
    void OnDocumentEnd() override {}

    void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override {
        auto node = std::make_shared<YamlNode>();
        remember(anchor, node);
        add(node);
    }

    // Collections are remembered only in close(), so an alias inside its own anchored collection
    // finds nothing and throws instead of building a cycle.
    void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
        const auto it = anchors_.find(anchor);
        if (it == anchors_.end()) throw BuildError(mark, "alias of a node that is not complete");
        add(it->second);
    }

    void OnScalar(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor,
                  const std::string& value) override {
        auto node = std::make_shared<YamlNode>();
        node->kind = YamlNode::Kind::Scalar;
        node->text = value;
        // yaml-cpp gives plain scalars the non-specific tag "?"; quoted or explicitly tagged
        // scalars carry another tag and are not plain.
        node->plain = tag == "?";
        remember(anchor, node);
        add(node);
    }

    void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                         YAML::EmitterStyle::value) override {
        open(YamlNode::Kind::Sequence, anchor);
    }
    void OnSequenceEnd() override { close(); }

    void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                    YAML::EmitterStyle::value) override {
        open(YamlNode::Kind::Map, anchor);
    }
    void OnMapEnd() override { close(); }

  private:
    struct Frame {
        std::shared_ptr<YamlNode> node;
        YAML::anchor_t anchor = 0;
        bool haveKey = false;
        std::optional<std::string> key;  // none: a collection used as a key
    };

    void open(YamlNode::Kind kind, YAML::anchor_t anchor) {
        auto node = std::make_shared<YamlNode>();
        node->kind = kind;
        stack_.push_back(Frame{std::move(node), anchor, false, std::nullopt});
    }

    void close() {
        // The frame is moved out before the pop, so add() then sees the parent at the top of the
        // stack.
        Frame frame = std::move(stack_.back());
        stack_.pop_back();
        remember(frame.anchor, frame.node);
        add(frame.node);
    }

    void remember(YAML::anchor_t anchor, const YamlPtr& node) {
        if (anchor != YAML::NullAnchor) anchors_[anchor] = node;
    }

    void add(YamlPtr node) {
        if (stack_.empty()) {
            // Only the first top-level node becomes the root; later ones are ignored.
            if (!root_) root_ = std::move(node);
            return;
        }
        Frame& f = stack_.back();
        if (f.node->kind == YamlNode::Kind::Sequence) {
            f.node->items.push_back(std::move(node));
        } else if (!f.haveKey) {
            f.haveKey = true;
            if (node->kind == YamlNode::Kind::Scalar) {
                f.key = node->text;
            } else if (node->kind == YamlNode::Kind::Null) {
                f.key = std::string();
            } else {
                f.key.reset();
            }
        } else {
            // Entries under a key that is a collection name no setting and are dropped.
            if (f.key) f.node->entries.emplace_back(std::move(*f.key), std::move(node));
            f.haveKey = false;
            f.key.reset();
        }
    }

    std::vector<Frame> stack_;
    std::map<YAML::anchor_t, YamlPtr> anchors_;
    YamlPtr root_;
};

std::string describe(const YAML::Mark& mark, const std::string& msg) {
    if (mark.is_null()) return msg;
    return fmt::format("line {}, column {}: {}", mark.line + 1, mark.column + 1, msg);
}

}  // namespace

// Since nodes are shared by aliases, this runs when the last owner releases the node.
YamlNode::~YamlNode() {
    util::WipeString(text);
}

// Scans every entry without stopping, so of several matches the last one wins; a node that is not
// a map has no entries and yields null.
const YamlNode* YamlNode::Find(std::string_view key) const {
    const YamlNode* found = nullptr;
    for (const auto& [k, v] : entries) {
        if (equalFold(k, key)) found = v.get();
    }
    return found;
}

std::string_view KindName(YamlNode::Kind kind) {
    switch (kind) {
        case YamlNode::Kind::Null:
            return "nothing";
        case YamlNode::Kind::Scalar:
            return "a text";
        case YamlNode::Kind::Sequence:
            return "a list";
        case YamlNode::Kind::Map:
            return "a map";
    }
    // Reached only if kind holds a value outside the enum.
    return "?";
}

std::expected<YamlPtr, std::string> ParseYaml(std::string_view text) {
    try {
        std::ispanstream in(std::span<const char>(text.data(), text.size()));
        YAML::Parser parser(in);
        TreeBuilder builder;
        // Only the first document is handled; anything after it in the text is not read.
        parser.HandleNextDocument(builder);
        return builder.root();
    } catch (const BuildError& e) {
        return std::unexpected(describe(e.mark, e.what()));
    } catch (const YAML::Exception& e) {
        return std::unexpected(describe(e.mark, e.msg));
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace tavro::config
