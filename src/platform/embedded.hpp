#pragma once
// Files embedded into the binary at build time (tavro_embed_files in embed.cmake).

#include <cstdint>
#include <span>
#include <string_view>

namespace tavro::platform {

struct EmbeddedFile {
    std::string_view path;  // "linux/<name>", '/'-separated
    const std::uint8_t* data;
    std::uint64_t size;

    std::span<const std::uint8_t> bytes() const { return {data, static_cast<std::size_t>(size)}; }
};

// The vendor modules of the build's embed folder (TAVRO_EMBED_DIR), sorted by path.
std::span<const EmbeddedFile> EmbeddedModules();

}  // namespace tavro::platform
