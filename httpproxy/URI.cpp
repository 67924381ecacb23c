/*
 * Splits a request URL into its parts by peeling them off a working copy in order. Backslashes are
 * normalized first, then the scheme is removed, then the query and fragment. Next comes the
 * authority up to the first "/", with its user information, host and port. The remainder splits
 * into directory and document. Text with no "://" is taken as a path alone.
 */
#include "httpproxy/URI.h"

namespace {

// Splits the query and the fragment off `rest`. A "#" before the first "?" does not start a
// fragment: everything after the first "?" is the query, whose own "#" starts the fragment.
void SplitParamsAndBookmark(std::string& rest, std::string& params, std::string& bookmark) {
    if (const size_t question = rest.find('?'); question != std::string::npos) {
        params = rest.substr(question + 1);
        rest.erase(question);
        if (const size_t hash = params.find('#'); hash != std::string::npos) {
            bookmark = params.substr(hash + 1);
            params.erase(hash);
        }
    } else if (const size_t hash = rest.find('#'); hash != std::string::npos) {
        bookmark = rest.substr(hash + 1);
        rest.erase(hash);
    }
}

// Both slash kinds count when skipping the "//" behind a scheme's colon.
bool IsSlash(char c) {
    return c == '/' || c == '\\';
}

}  // namespace

std::string TIdURI::NormalizePath(std::string_view text) {
    std::string result(text);
    size_t start = 0;
    // Conversion starts after the first ":", and after a two-character slash pair right behind it;
    // that pair itself is left unchanged.
    if (const size_t colon = result.find(':'); colon != std::string::npos) {
        start = colon + 1;
        if (start + 1 < result.size() && IsSlash(result[start]) && IsSlash(result[start + 1])) start += 2;
    }
    for (size_t i = start; i < result.size() && result[i] != '?' && result[i] != '#'; ++i) {
        if (result[i] == '\\') result[i] = '/';
    }
    return result;
}

TIdURI::TIdURI(std::string_view uri) {
    std::string rest = NormalizePath(uri);

    const size_t schemeEnd = rest.find("://");
    if (schemeEnd == std::string::npos) {
        // A path only.
        SplitParamsAndBookmark(rest, Params, Bookmark);
        // Path keeps its trailing slash: "a/b/c.htm" gives Path "a/b/" and Document "c.htm".
        if (const size_t slash = rest.rfind('/'); slash != std::string::npos) {
            Path = rest.substr(0, slash + 1);
            Document = rest.substr(slash + 1);
        } else {
            Document = rest;
        }
        return;
    }

    Protocol = rest.substr(0, schemeEnd);
    rest.erase(0, schemeEnd + 3);
    SplitParamsAndBookmark(rest, Params, Bookmark);

    std::string authority;
    if (const size_t slash = rest.find('/'); slash != std::string::npos) {
        authority = rest.substr(0, slash);
        rest.erase(0, slash + 1);
    } else {
        authority = std::move(rest);
        rest.clear();
    }

    // The last "@" ends the user information, so an "@" inside the password stays in it. A
    // password without a user name is dropped.
    if (const size_t at = authority.rfind('@'); at != std::string::npos) {
        const std::string userInfo = authority.substr(0, at);
        authority.erase(0, at + 1);
        const size_t colon = userInfo.find(':');
        Username = userInfo.substr(0, colon);
        if (colon != std::string::npos) Password = userInfo.substr(colon + 1);
        if (Username.empty()) Password.clear();
    }

    const size_t open = authority.find('[');
    const size_t close = authority.find(']');
    // A bracketed host may contain colons; only a colon after "]" starts the port.
    if (open != std::string::npos && close != std::string::npos && close > open) {
        Host = authority.substr(open + 1, close - open - 1);
        if (const size_t colon = authority.find(':', close); colon != std::string::npos) {
            Port = authority.substr(colon + 1);
        }
        IPVersion = Id_IPv6;
    } else {
        const size_t colon = authority.find(':');
        Host = authority.substr(0, colon);
        if (colon != std::string::npos) Port = authority.substr(colon + 1);
    }

    if (const size_t slash = rest.rfind('/'); slash != std::string::npos) {
        Path.assign(1, '/').append(rest, 0, slash + 1);
        Document = rest.substr(slash + 1);
    } else {
        Path.assign(1, '/');
        Document = rest;
    }
}

std::string TIdURI::GetPathAndParams() const {
    std::string result = Path + Document;
    if (!Params.empty()) result += "?" + Params;
    return result;
}
