#pragma once

#include "EditJson.h"

#include <QUuid>

#include <string>

namespace qev {

// A fresh word identifier: a random (version 4) UUID as QUuid::createUuid() makes, drawn from the
// securely seeded generator instead of the system's source, which costs a system call for each
// (a transcription or a caption change of a long transcript makes hundreds of thousands).
QUuid newWordID();

// One transcribed word, in seconds of source time (the recording's editable file before any
// cut). Its `id` is the word's identity in every per-word mark of the project. Nothing checks
// that start <= end: a transcriber's odd timing is stored as it came.
struct Word {
    QUuid id = newWordID();
    std::string text;
    double start = 0;
    double end = 0;
    double confidence = 0;

    Word() = default;
    Word(std::string text, double start, double end, double confidence, QUuid id = newWordID())
        : id(id), text(std::move(text)), start(start), end(end), confidence(confidence) {}

    double midpoint() const { return (start + end) * 0.5; }

    bool operator==(const Word&) const = default;
};

// {"id", "text", "start", "end", "confidence"}; every member is required.
void to_json(Json& json, const Word& word);
void from_json(const Json& json, Word& word);

}  // namespace qev
