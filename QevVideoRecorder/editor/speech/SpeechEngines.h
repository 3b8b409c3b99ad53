#pragma once

#include "editor/core/EditJobs.h"

namespace qev {

class EditSession;

// The real transcription engines for the edit session: the chunked system recogniser for
// `apple`, the speech model for `whisper`.
class SpeechEngines final : public TranscriptionEngines {
public:
    TranscriptionOutcome transcribe(EditProject::Engine engine, const std::filesystem::path& audio,
                                    const std::string& language, const Progress& progress,
                                    std::stop_token stop) override;
};

// Gives the session its real jobs: these engines and the media exporter. The application calls
// it once, where it makes the session.
void installEditJobs(EditSession& session);

}  // namespace qev
