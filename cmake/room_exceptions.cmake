# Includes of headers from a higher room that the engine still makes, each a seam to be made.
# The build refuses every other upward include.
virivu_room_exception(SOURCE platform/system/settings.cpp HEADERS platform/zavirev/util.h)
virivu_room_exception(ROOM timemaps
  HEADERS model/seq.h model/seq_bag.h files/seq_file.h play/metronome.h)
virivu_room_exception(SOURCE timemaps/tempo_map.cpp HEADERS model/audio_event_sink.h)
virivu_room_exception(ROOM model HEADERS files/seq_file.h play/metronome.h)
virivu_room_exception(SOURCE model/track.cpp HEADERS ports/out_ports.h)
virivu_room_exception(SOURCE model/seq_patch_cache.cpp HEADERS ports/midi_out_dev.h ports/out_ports.h)
virivu_room_exception(SOURCE instr/instrument_send.cpp HEADERS ports/midi_out_dev.h)
virivu_room_exception(SOURCE ports/out_ports.cpp HEADERS play/note_off_queue.h)
virivu_room_exception(SOURCE record/rec_streams.cpp
  HEADERS audio/seq_aud_bridge.h play/transport.h play/timer_manager.h)
