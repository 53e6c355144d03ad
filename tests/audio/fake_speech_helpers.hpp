// A scripted speech model for tests: answers each transcription with the next prepared result and
// keeps a copy of the audio and the options of every call, so tests can check what reached it.
#pragma once

#include <algorithm>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/value.hpp"
#include "speech/speech_model.hpp"

namespace veltrosan::testing {

class FakeSpeechModel : public speech::SpeechModel {
public:
    struct Call {
        std::vector<float> audio;
        Value options;  // a deep copy, as the options stood during the call
    };

    FakeSpeechModel() = default;
    explicit FakeSpeechModel(std::vector<speech::Transcription> script) : script_(std::move(script)) {}

    // Option names the model accepts; any other one throws as a real model does. Unset: all accepted.
    void accept_only(std::set<std::string> names) {
        known_ = std::move(names);
        checking_ = true;
    }

    speech::Transcription transcribe(std::span<const float> audio, const Value& options) override {
        if (checking_) {
            for (const auto& [key, value] : options.as_map()) {
                if (!known_.contains(key)) throw std::invalid_argument("unknown option " + key);
            }
        }
        calls_.push_back({std::vector<float>(audio.begin(), audio.end()), options.deepcopy()});
        if (script_.empty()) return {};
        // The last prepared answer repeats once the script runs out.
        return script_[std::min(calls_.size(), script_.size()) - 1];
    }

    const std::vector<Call>& calls() const { return calls_; }

private:
    std::vector<speech::Transcription> script_;
    std::set<std::string> known_;
    bool checking_ = false;
    std::vector<Call> calls_;
};

}  // namespace veltrosan::testing
