#pragma once

#include <QString>

#include <string>
#include <string_view>

// Unicode questions asked of a word's text (UTF-8) by caption grouping and the word-text edits.
namespace qev::word_text {

// The text lower-cased, then stripped at both ends of every Unicode punctuation character,
// in canonical composed form, so that canonically equal texts give equal keys. Inner
// punctuation stays: "Привет!" and "привет" share a key, "как-то" and "как то" do not.
QString matchKey(std::string_view text);

// The text lower-cased and stripped at both ends of punctuation, blanks and tabs (not line
// breaks): how filler removal compares a word with its list.
QString fillerKey(std::string_view text);

// User-perceived characters (grapheme clusters).
int characterCount(const QString& text);
// Holds a character of a Unicode number category (digits, Roman numerals, fractions ...).
bool containsNumber(const QString& text);
// At least 2 characters, at least one letter, and no change when upper-cased.
bool isAllCaps(const QString& text);
// Its last character is one of . ! ? , ; : (a phrase caption ends after such a word).
bool endsPhrase(std::string_view text);

}  // namespace qev::word_text
