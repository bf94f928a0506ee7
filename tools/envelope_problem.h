// The first failed check of a signed envelope, in the tools' words.
#pragma once

#include <string>
#include <string_view>

#include "trust/envelope.h"

namespace Kavex::Tools {

// `owner` names whose envelope it is ("the seal's", "the"), `key` the key it was
// checked under ("the code-signing key"); "" for EnvelopeProblem::none.
std::string envelopeProblemText(InstallerCore::EnvelopeProblem problem, std::string_view owner, std::string_view key);

}  // namespace Kavex::Tools
