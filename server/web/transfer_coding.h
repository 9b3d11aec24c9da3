#pragma once
// How a request's Transfer-Encoding decides whether its body can be framed.
// A body whose length the server and a proxy in front of it could read
// differently lets the bytes after it pass as another request, so anything but
// a plain chunked body is refused and the connection closed.

#include <string_view>

namespace web::detail {

// The verdict on the Transfer-Encoding of a request of HTTP version `version`
// (10 or 11), given every Transfer-Encoding field value in order joined by ","
// (`present` false when the request has none):
//   0    no Transfer-Encoding, or exactly "chunked" (any case; empty list
//        elements and blanks around the elements are allowed);
//   400  Transfer-Encoding in HTTP/1.0, a list that does not end in "chunked",
//        "chunked" more than once, or an element that is not a plain coding
//        name (parameters, a blank or a folded line inside it);
//   501  other codings before the final "chunked": well framed, but the body
//        would come still compressed, and no such coding is understood.
// The caller answers anything but 0 and closes the connection.
int TransferEncodingVerdict(unsigned version, bool present,
                            std::string_view joined_values);

}  // namespace web::detail
