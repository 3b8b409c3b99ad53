/*
 * Turns incoming 16-bit packets into per-sender float queues and sums them on demand, with the
 * voices held in an ordered map keyed by sender. push() appends to a voice and flushes an
 * oversized backlog first. mix() drains each playing voice, lets a dry voice start again only
 * after the start amount has arrived, and over each settling period trims a backlog that never ran
 * low.
 */
#include "CallAudioMixer.h"

#include <algorithm>
#include <cmath>

namespace qev {

int16_t CallAudioMixer::toInt16(float v) {
    // Rounds to nearest, then clamps: 1.0 gives 32768, clamped to 32767; -1.0 gives -32768.
    const float scaled = std::clamp(std::nearbyint(v * 32768.0f), -32768.0f, 32767.0f);
    return int16_t(scaled);
}

bool CallAudioMixer::addVoice(const QUuid& sender) { return voices_.try_emplace(sender).second; }

std::optional<int64_t> CallAudioMixer::push(const QUuid& sender, std::span<const uint8_t> packet) {
    Voice& voice = voices_[sender];
    const size_t frames = packet.size() / 2;
    if (frames == 0) return std::nullopt;
    std::optional<int64_t> droppedMs;
    const auto backlog = int64_t(voice.pending.size());
    // Checked before appending, so the new packet survives the flush: 9000 frames held gives 9000
    // * 1000 / 24000 = 375 ms.
    if (backlog > kMaxBacklogFrames) {
        voice.pending.clear();
        ++voice.generation;
        droppedMs = backlog * 1000 / kRate;
    }
    for (size_t i = 0; i < frames; ++i) {
        const auto v = int16_t(uint16_t(packet[2 * i]) | uint16_t(packet[2 * i + 1]) << 8);
        voice.pending.push_back(toFloat(v));
    }
    return droppedMs;
}

void CallAudioMixer::mix(size_t frames, std::vector<float>& out) {
    out.assign(frames, 0.0f);
    for (auto& [id, voice] : voices_) {
        // The start threshold is at least one frame, even when startFrames_ is zero or negative.
        if (!voice.playing && int64_t(voice.pending.size()) < std::max<int64_t>(startFrames_, 1)) continue;
        if (!voice.playing) {
            voice.lowest = std::numeric_limits<int64_t>::max();
            voice.mixed = 0;
        }
        voice.playing = true;
        const size_t n = std::min(frames, voice.pending.size());
        // The voice ran dry: the rest of out stays silent and the voice waits for the start amount
        // again.
        if (n < frames) voice.playing = false;
        for (size_t i = 0; i < n; ++i) out[i] += voice.pending[i];
        voice.pending.erase(voice.pending.begin(), voice.pending.begin() + ptrdiff_t(n));
        if (!voice.playing) continue;
        voice.lowest = std::min(voice.lowest, int64_t(voice.pending.size()));
        voice.mixed += int64_t(frames);
        if (voice.mixed < kSettleFrames) continue;
        if (voice.lowest > kTargetBacklogFrames) {
            // Example: lowest 3000 with a start amount of 720 cuts 2280, so the queue's low point
            // would have been the start amount.
            const int64_t cut = voice.lowest - std::max<int64_t>(startFrames_, 0);
            voice.pending.erase(voice.pending.begin(), voice.pending.begin() + ptrdiff_t(cut));
            trimmed_ += cut;
        }
        voice.lowest = std::numeric_limits<int64_t>::max();
        voice.mixed = 0;
    }
}

int64_t CallAudioMixer::backlog(const QUuid& sender) const {
    auto it = voices_.find(sender);
    return it == voices_.end() ? 0 : int64_t(it->second.pending.size());
}

int64_t CallAudioMixer::generation(const QUuid& sender) const {
    auto it = voices_.find(sender);
    return it == voices_.end() ? 0 : it->second.generation;
}

}  // namespace qev
