// How a fusion answered, shared by both of fusion's entry points
// (fuse_candidates' stages in fusion.hpp, fuse's views in fusion_views.hpp),
// whose callers report the same modes under the same names.
#pragma once

namespace core::fusion {

enum class Mode { empty, single_view, no_consensus, candidate_sum, positional_vote, fallback };

// Whether the answer conforms to its category's rules: known from the walk
// that found it, or left for the caller to ask of the answer, last, and to
// report as the rule said it.
enum class Verdict { no, yes, ask };

}  // namespace core::fusion
