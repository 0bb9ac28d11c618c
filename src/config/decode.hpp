#pragma once
// Environment binding and decoding of a parsed configuration tree into Configuration.

#include <expected>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "config/yaml_tree.hpp"

namespace tavro::config {

struct EnvBinding {
    std::string path;      // dotted YAML path: "api_base.ws"
    std::string variable;  // API_BASE_WS
};

// One binding per non-section key of Configuration, in declaration order. A list
// (tokenInfos) is bound as a whole; the keys inside its elements have no variables.
std::vector<EnvBinding> bindEnvs();

// Decodes the tree (a map, or Null for an empty file) with the environment applied: a bound
// variable that is set and not empty replaces the file's value. Scalar variables are taken as
// text and converted like a quoted value of the file; a list's variable (TOKENINFOS) is parsed
// as YAML, so JSON works too: [{"serialId":"..","pin":"..","keys":[".."]}].
// Values convert weakly: an integer field takes a number written as text, and an unquoted
// whole float (4000.0, 4e3) or boolean (1 or 0), never one that would lose a fraction; a text
// field takes any scalar as written; a list field takes a single value as a list of one; null
// leaves the zero value. The error names every key that failed, separated by "; ".
std::expected<Configuration, std::string> Decode(const YamlNode& root);

}  // namespace tavro::config
