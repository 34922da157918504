// The speaker: a steady tone at a frequency, or silence. Where it sounds is a sink the
// application (or an offline render) sets; without one the tone is only remembered.
#pragma once

using SpeakerSink = void (*)(void* context, int hz);

void SetSpeakerSink(SpeakerSink sink, void* context);
void SpeakerTone(int hz);
int SpeakerCurrentTone();
