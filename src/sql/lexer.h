// The SQL lexer: statement text to a list of tokens.
#ifndef VELKORA_SQL_LEXER_H_
#define VELKORA_SQL_LEXER_H_

#include <string_view>
#include <vector>

#include "plan/sql_error.h"
#include "sql/token.h"

namespace velkora::sql {

// Cuts UTF-8 statement text into tokens; the list always ends with Eof. A pure
// function: no state survives a call.
//
// Space, tab, line feed, form feed, carriage return and ';' are skipped; there
// are no comments. Strings run from a quote to the next same quote (no
// escapes). A '-' directly before a digit starts a negative number; numbers
// are digits and full stops without exponent. Names start with a letter or '_' and continue over letters,
// digits, '_' and '/'; a name spelled like a keyword (ASCII letters in any
// case) is a keyword. `$n` is a parameter, n >= 1.
//
// Fails with the first character that starts no token (Expected, "valid SQL
// token"; ill-formed UTF-8 shows as U+FFFD), '!' or '@' not followed by '='
// or '>', '$' without digits, `$0` and a number with an exponent such as
// 1e21 (InvalidValue), a parameter index beyond 64 bits or a number text
// such as 1.2.3 (InvalidNumber), a string without its closing quote
// (UnexpectedEof).
SqlResult<std::vector<Tok>> tokenize(std::string_view text);

}  // namespace velkora::sql

#endif  // VELKORA_SQL_LEXER_H_
