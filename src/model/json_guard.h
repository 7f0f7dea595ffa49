#pragma once

#include <QByteArray>
#include <QJsonDocument>

#include <cstddef>
#include <optional>

// Deepest nesting Qt's parser accepts (the top-level value counts as 1).
constexpr int JSON_MAX_DEPTH = 1024;

// Whether JSON text from outside may go to QJsonDocument::fromJson. Qt 5.15
// leaks memory for every object that repeats a member name, so text with a
// repeated name in any object is refused, and so is text that is not JSON
// or nests deeper than max_depth, and numbers beyond a double's range (these
// Qt refuses anyway), and half a surrogate pair in a string (which Qt would
// keep as text that is not Unicode).
bool json_text_is_safe(const char *text, size_t size, int max_depth = JSON_MAX_DEPTH);

// The one way text from outside (datagrams, cache and backup files) becomes
// a document: nothing when it is refused above or Qt cannot parse it.
std::optional<QJsonDocument> parse_outside_json(const QByteArray &text);
