// The whole interface of RADORE, the audio engine.
#pragma once
#include "platform/radore/aud_archive.h"
#include "platform/radore/aud_channels.h"
#include "platform/radore/aud_collections.h"
#include "platform/radore/aud_device.h"
#include "platform/radore/aud_event.h"
#include "platform/radore/aud_track.h"
#include "platform/radore/aud_transport.h"
#include "platform/radore/audio.h"
