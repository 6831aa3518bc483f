// A pull tokenizer for the XML documents that providers answer with. It hands out every piece of
// markup as the exact bytes it occupies, so a rewriter can copy markup through untouched and
// handle only the texts. End tags must match their start tags, and nesting is bounded so a
// hostile document cannot make the reader's stack grow with its length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace quorv::proxy {

inline constexpr std::size_t kMaxXmlDepth = 1024;

struct XmlEvent {
  enum class Kind : std::uint8_t {
    Start,    // <name ...>
    End,      // </name>
    Empty,    // <name .../>
    Text,     // raw character data, references not decoded; never empty
    CData,    // <![CDATA[...]]>
    Comment,  // <!--...-->
    Decl,     // <?xml ...?>
    PI,       // <?target ...?>
    DocType,  // <!DOCTYPE ...>, internal subset included
    Eof,
  };
  Kind kind;
  std::string_view raw;   // the event's bytes exactly as they stand in the document
  std::string_view name;  // Start, End, Empty: the qualified name
};

struct XmlSyntaxError {
  std::size_t offset;
  std::string message;
};

// Borrows the document. Markup must be valid UTF-8 (texts are checked when decoded); attributes
// are carried inside the tag's raw bytes and not parsed. After Eof or an error, stop calling.
class XmlReader {
 public:
  explicit XmlReader(std::string_view doc) : doc_(doc) {}

  std::expected<XmlEvent, XmlSyntaxError> next();

  // The qualified name of the innermost open element; empty outside every element.
  std::string_view innermost() const { return open_.empty() ? std::string_view{} : open_.back(); }

 private:
  std::expected<XmlEvent, XmlSyntaxError> start_tag();
  std::expected<XmlEvent, XmlSyntaxError> end_tag();
  std::expected<XmlEvent, XmlSyntaxError> until(std::string_view close, std::size_t from, XmlEvent::Kind kind,
                                                std::string_view what);
  std::expected<XmlEvent, XmlSyntaxError> doctype();
  std::expected<XmlEvent, XmlSyntaxError> emit(XmlEvent::Kind kind, std::size_t end, std::string_view name = {});

  std::string_view doc_;
  std::size_t pos_ = 0;
  std::vector<std::string_view> open_;
};

// The part of a qualified name after its first ":", or the whole name.
std::string_view local_name(std::string_view qname);

// A text's bytes with the five predefined entities and numeric character references decoded.
// Any other reference, an unterminated one, a reference to a code point that is not a character,
// or invalid UTF-8 is an error, whose text says which.
std::expected<std::string, std::string> decode_text(std::string_view raw);

}  // namespace quorv::proxy
