// The names a tenant sends that a provider may read as a path: object keys, copy-source keys,
// listing names, upload and version ids. Every bucket of a backend is signed with the backend's
// one credential, so a name that a provider resolves out of its bucket (a "." or ".." segment)
// would reach another tenant's bucket. A name is checked in every reading a provider may make of
// it: as sent, and trimmed of blanks at its ends and around each of its segments.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "proxy/errors.h"

namespace quorv::proxy {

// Whether `key`, as the tenant sent it in a path (still percent-encoded), names a "." or ".."
// segment once decoded as a provider decodes a path: raw dots, percent-encoded dots ("%2e",
// either case), segments that an encoded slash ("%2F") makes, and blanks around the dots all
// count.
bool has_dot_segment(std::string_view key);

// The same test on a name already decoded (a DeleteObjects key, a query value). Segments end at
// "/" and at "\" (a provider on another file system splits there); a segment is read up to its
// first ";" (servers that take ";" for path parameters read "..;x" as ".."), and without the
// blanks at its ends (a provider that trims reads " .. " as "..").
bool names_dot_segment(std::string_view decoded);

// Whether a decoded upload or version id could name a path: a "/" or "\" anywhere, or a dot
// segment in either reading.
bool names_path_as_id(std::string_view decoded);

// The answer to a request whose object key has such a segment; `resource` as the error names it.
S3Error dot_segment_refusal(std::string resource);

// The answer to an id or listing name (`param`, as S3 spells it) that names a path.
S3Error path_name_refusal(std::string_view param, std::string resource);

// Every name of a request's path and query, checked before anything is signed: the key as the
// path carries it (bytes a URI may hold, well-formed escapes, no NUL once decoded, no dot
// segment) and the query values that name an object or an upload. A query is read both as sent
// (pairs split at "&") and as servers that also split at ";" read it, and a value both as
// percent-decoded and with "+" as a blank. 400 InvalidURI, InvalidArgument or InvalidRequest,
// with `resource`.
std::expected<void, S3Error> check_names(std::string_view raw_key, std::string_view query, std::string_view resource);

}  // namespace quorv::proxy
