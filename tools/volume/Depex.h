// Dependency expressions: a readable description and the opcode bytes the
// core's dispatcher evaluates.
//
// The description is the evaluator's own postfix order, words separated by
// white space, keywords in any case:
//
//   TRUE | FALSE             push a constant
//   PUSH <guid>              push "this protocol is installed"
//   AND | OR                 pop two values, push the result
//   NOT                      pop one value, push its negation
//   BEFORE <file-guid>       start immediately before that driver file
//   AFTER <file-guid>        start immediately after that driver file
//   END                      optional; appended when missing
//
// <guid> is a GUID in registry form (braces optional) or a name from the
// HostText::GuidNames table. Every operator needs its operands on the stack and the
// whole expression must leave exactly one value. BEFORE and AFTER stand
// alone: the dispatcher never evaluates them, it schedules the file next to
// the named one. SOR is refused because the dispatcher never starts a file
// that uses it. Examples:
//
//   TRUE
//   PUSH MM_FVB_PROTOCOL_GUID
//   PUSH 3868FC3B-7E45-43A7-906C-4BA47DE1754D PUSH MM_FVB_PROTOCOL_GUID AND
//   AFTER 6F1D4A62-3C5E-4B7A-9E21-0D8C5B7A4F31
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "GuidText.h"

namespace VolumeTools {

// Throws Host::Error naming the offending word when Description is malformed.
std::vector<uint8_t> EncodeDepex(std::string_view Description,
                                 const HostText::GuidNames &Names = {});

// Back to the description (without the trailing END, GUIDs by name where
// Names knows them). Throws Host::Error when the bytes are not a well-formed
// expression: an unknown or unsupported opcode, a truncated operand, an
// unbalanced stack, a missing END or bytes after it.
std::string DecodeDepex(std::span<const uint8_t> Expression, const HostText::GuidNames &Names = {});

} // namespace VolumeTools
