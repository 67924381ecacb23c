#pragma once
// Splits the URL of a proxy request line into its parts.

#include <string>
#include <string_view>

#include "runtime/Socket.h"

class TIdURI {
  public:
    TIdURI() = default;
    // Parses `uri` (after NormalizePath); an empty text leaves every part empty.
    explicit TIdURI(std::string_view uri);

    // Turns every "\" into "/" from after the scheme's "://" (or the start) up to the query or
    // fragment, so that "http://h\a\b" reads as "http://h/a/b".
    static std::string NormalizePath(std::string_view text);

    // Path + Document, then "?" and Params when there are any. The fragment and the user
    // information are never part of it.
    std::string GetPathAndParams() const;

    std::string Protocol;
    std::string Username;
    std::string Password;
    std::string Host;
    std::string Port;
    std::string Path;
    std::string Document;
    std::string Params;                // the query, without "?"
    std::string Bookmark;              // the fragment, without "#"
    TIdIPVersion IPVersion = Id_IPv4;  // IPv6 when the host was written in brackets
};
