# Includes of headers from a higher room that the engine still makes, each a seam to be made.
# The build refuses every other upward include.
virivu_room_exception(ROOM timemaps
  HEADERS model/seq.h model/seq_bag.h files/seq_file.h play/metronome.h)
virivu_room_exception(SOURCE timemaps/tempo_map.cpp HEADERS model/audio_event_sink.h)
virivu_room_exception(ROOM model HEADERS files/seq_file.h play/metronome.h)
virivu_room_exception(SOURCE record/rec_streams.cpp HEADERS play/transport.h play/timer_manager.h)
