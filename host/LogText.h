#pragma once
// Text rules for what goes into the activity log and out of it.

#include <string>
#include <string_view>

// The line with every secret it may carry masked as "***", for the log: the password of a
// "user:password@" part in a URL ("GET http://ann:***@host/ HTTP/1.1"; the user name stays), and
// the credentials of an "Authorization:" or "Proxy-Authorization:" line, which a client's header
// lines show when they follow a line that was no proxy request ("Proxy-Authorization: Basic ***").
std::string MaskLogSecrets(std::string_view line);

// The line made safe for a terminal: ESC, CR, every other byte below 0x20, DEL and the backslash are
// written as "\xHH" ("\\" for the backslash), so no byte a client sent can move the cursor, clear
// the screen or forge another line.
std::string EscapeControlCharacters(std::string_view line);
