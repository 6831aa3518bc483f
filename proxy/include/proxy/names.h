// The names a tenant sends that a provider may read as a path: object keys, copy-source keys,
// listing names, upload and version ids. Every bucket of a backend is signed with the backend's
// one credential, so a name that a provider resolves out of its bucket (a "." or ".." segment)
// would reach another tenant's bucket. Providers read names a little differently (they trim,
// fold Unicode, cut at ";" or "?", skip what they cannot decode), so one rule stands for all of
// those readings: a segment is a dot segment when, after dropping what some reader may drop,
// only one or two dots are left.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "proxy/errors.h"
#include "proxy/ops.h"

namespace quorv::proxy {

// Whether `key`, as the tenant sent it in a path (still percent-encoded), names a dot segment
// once percent-decoded, as a provider decodes a path. Decoded once only: "%252e" is a name.
bool has_dot_segment(std::string_view key);

// The rule on a name already decoded (a DeleteObjects key, a query value). Segments end at "/",
// "\" and the characters that Unicode compatibility folding (NFKC) turns into them. A segment is
// a dot segment when what is left of it is one or two dots, after dropping: white space,
// default-ignorable and control characters, bytes that are not UTF-8, "+", and everything from
// its first ";", "?" or "#" (or a character that folds to one). A dot is any character that
// folds to full stops only ("\u2025" counts two).
bool names_dot_segment(std::string_view decoded);

// Whether a decoded upload or version id could name a path: a separator anywhere, or a dot
// segment.
bool names_path_as_id(std::string_view decoded);

// The answer to a request whose object key has such a segment; `resource` as the error names it.
S3Error dot_segment_refusal(std::string resource);

// The answer to an id or listing name (`param`, as S3 spells it) that names a path.
S3Error path_name_refusal(std::string_view param, std::string resource);

// Every name and value of a request's path and query, checked before anything is signed: the
// key as the path carries it (bytes a URI may hold, well-formed escapes, no NUL once decoded, no
// dot segment), the query's bytes, and the value of every parameter of `query` (read from
// `raw_query`) that has a kind, held to that kind in every reading the parse keeps. A parameter
// without a kind is left to the classification, which refuses it. 400 InvalidURI,
// InvalidArgument or InvalidRequest, with `resource`.
std::expected<void, S3Error> check_names(std::string_view raw_key, std::string_view raw_query, const Query& query,
                                         std::string_view resource);

}  // namespace quorv::proxy
