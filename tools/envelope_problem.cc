/*
 * Turns the first failed check of a signed envelope into a sentence, built from the caller's words
 * for its owner and its key.
 */
#include "tools/envelope_problem.h"

#include <string>
#include <string_view>

#include "trust/envelope.h"

namespace Kavex::Tools {

std::string envelopeProblemText(InstallerCore::EnvelopeProblem problem, std::string_view owner, std::string_view key) {
  using InstallerCore::EnvelopeProblem;
  // A space follows the owner, so "the seal's" gives "the seal's envelope names a member twice".
  const std::string whose = std::string(owner) + " ";
  switch (problem) {
    case EnvelopeProblem::none:
      break;
    case EnvelopeProblem::key:
      // This case names only the key, not the owner: "the code-signing key" gives "the
      // code-signing key is not a 44-byte ...".
      return std::string(key) + " is not a 44-byte Ed25519 SubjectPublicKeyInfo";
    case EnvelopeProblem::duplicateMember:
      return whose + "envelope names a member twice";
    case EnvelopeProblem::members:
      return whose + "envelope is not an object of exactly the text members \"payload\" and \"signature\"";
    case EnvelopeProblem::payloadEncoding:
      return whose + "payload is not canonical unpadded Base64URL";
    case EnvelopeProblem::signatureEncoding:
      return whose + "signature is not 64 bytes in canonical unpadded Base64URL";
    case EnvelopeProblem::signature:
      return whose + "signature does not verify under " + std::string(key);
  }
  // Reached for none, and for any value outside the listed cases, giving the empty text.
  return {};
}

}  // namespace Kavex::Tools
