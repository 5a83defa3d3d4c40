// The lexical scoring shared by memory search, the candidate read, the
// capture read and plan-note recall, as SQL: a text is cut into weighted terms (primary text,
// then the secondary text after a record separator at a quarter weight),
// each term is looked up in the memories' full-text table, and every visible
// record gets a rank relative to the best match. The statement texts are
// assembled once, on first use, and never change; every function is safe on
// any thread.
//
// Parameters: $1 project id, $2 query text, the staff agent id last.
#pragma once

#include <string>
#include <string_view>

namespace morvalix::store::memorystore::searchsql {

// At most this many terms are kept per text.
inline constexpr int kMaxTerms = 24;

// The condition on a record `m` of the corpus and of every term's hits:
// active, global or of project $1, recall-eligible.
inline constexpr std::string_view kCorpusRecord =
    "m.status IN ('auto','verified') AND (m.scope='global' OR ($1<>'' AND m.project_id=$1)) "
    "AND memory_eligible(m.kind,m.text,m.status,m.origin,m.stated_by,m.source_kind)=1";

// " AND (<prefix>staff_agent_id IS NULL OR <prefix>staff_agent_id=<param>)"
std::string agentScope(std::string_view prefix, std::string_view param);

// "WITH corpus ..., terms AS (...)": the term selection (the kept terms with
// their full-text queries), reused by plan-note recall; no staff parameter.
const std::string& TermSelection();

// The parts of TermSelection for a statement that finds each term's df its
// own way: "WITH <corpus>, input, words, filtered" (steps 1 to 4; `corpus`
// is the step or steps that end in `corpus` with its size n), and ", weighted,
// terms" (steps 7 and 8), which read a `frequencies` step of (term, weight,
// query, df) for every filtered term.
std::string TermInput(std::string_view corpus);
std::string TermOrder();

// The search statement: $1 project, $2 query, $3 row cap, $4 staff agent.
// Rows in the column order of MemoryCandidate, best first.
const std::string& Search();

// The candidate statement: $1 project, $2 text, $3 position cap, $4 the
// start of the context-use window, $5 staff agent. Newest first.
const std::string& Candidates();

// The capture read: $1 project, $2 text, $3 match cap, $4 staff agent. The
// active records the capture model compares its proposals with: pinned
// records, rules and the best matches, with their conflict peers; each row
// id, kind, text, status and the sorted JSON list of active conflict peers.
const std::string& Suggestion();

}  // namespace morvalix::store::memorystore::searchsql
