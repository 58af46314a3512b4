# Test media, made at build time with Debian's ffmpeg from its built-in test
# source (nothing is downloaded): an H.264 Annex-B clip of 50 frames, 25 per
# second, 640x480, encoded with libx264 in two groups of pictures (about
# 1.7 MB; the source carries noise so that frames of 27 to 66 KB span several
# of the receiver's reads), and a JPEG picture of the same source; and a
# longer clip for end-to-end runs, VEK_TEST_CLIP_10S: 10 seconds, 250
# frames at 25 per second, 320x240, two-second groups of pictures (about
# 350 KB). Targets that use them add a dependency on
# vek_test_media and take the paths from VEK_TEST_CLIP and VEK_TEST_PICTURE;
# VEK_TEST_MEDIA is FALSE when ffmpeg is missing (those tests then skip).
# Talk audio, VEK_TEST_TALK: 10 seconds of a 1 kHz tone as raw G.711 A-law,
# 8,000 samples (bytes) per second, mono: 80,000 bytes. Live audio,
# VEK_TEST_LIVE_AUDIO: the same format, 10 seconds of a rising tone, so no
# stretch of it repeats and a receiver's bytes show where they came from.

find_program(VEK_FFMPEG ffmpeg)
set(VEK_TEST_MEDIA_DIR ${CMAKE_BINARY_DIR}/test-media)
set(VEK_TEST_CLIP ${VEK_TEST_MEDIA_DIR}/clip.h264)
set(VEK_TEST_PICTURE ${VEK_TEST_MEDIA_DIR}/picture.jpg)
set(VEK_TEST_CLIP_10S ${VEK_TEST_MEDIA_DIR}/clip10s.h264)
set(VEK_TEST_TALK ${VEK_TEST_MEDIA_DIR}/talk.alaw)
set(VEK_TEST_LIVE_AUDIO ${VEK_TEST_MEDIA_DIR}/live-audio.alaw)

if(VEK_FFMPEG)
  set(VEK_TEST_MEDIA TRUE)
  set(_ffmpeg ${VEK_FFMPEG} -nostdin -hide_banner -loglevel error -y -f lavfi)
  add_custom_command(
    OUTPUT ${VEK_TEST_CLIP} ${VEK_TEST_PICTURE}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${VEK_TEST_MEDIA_DIR}
    COMMAND ${_ffmpeg} -i testsrc2=size=640x480:rate=25 -vf noise=alls=12:allf=t+u:all_seed=7
            -frames:v 50 -c:v libx264 -preset veryfast -g 25 -crf 20 -pix_fmt yuv420p
            -f h264 ${VEK_TEST_CLIP}
    COMMAND ${_ffmpeg} -i testsrc2=size=640x480:rate=25 -frames:v 1
            -c:v mjpeg -q:v 3 -f image2 ${VEK_TEST_PICTURE}
    COMMENT "Making the test media with ffmpeg"
    VERBATIM)
  add_custom_command(
    OUTPUT ${VEK_TEST_CLIP_10S}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${VEK_TEST_MEDIA_DIR}
    COMMAND ${_ffmpeg} -i testsrc2=size=320x240:rate=25 -frames:v 250 -c:v libx264 -preset veryfast
            -g 50 -crf 23 -pix_fmt yuv420p -f h264 ${VEK_TEST_CLIP_10S}
    COMMENT "Making the 10-second test clip with ffmpeg"
    VERBATIM)
  add_custom_command(
    OUTPUT ${VEK_TEST_TALK}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${VEK_TEST_MEDIA_DIR}
    COMMAND ${_ffmpeg} -i sine=frequency=1000:duration=10 -ar 8000 -ac 1 -f alaw ${VEK_TEST_TALK}
    COMMENT "Making the talk test audio with ffmpeg"
    VERBATIM)
  add_custom_command(
    OUTPUT ${VEK_TEST_LIVE_AUDIO}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${VEK_TEST_MEDIA_DIR}
    COMMAND ${_ffmpeg} -i "aevalsrc=0.5*sin(2*PI*(300+60*t)*t):s=8000:d=10" -ac 1 -f alaw ${VEK_TEST_LIVE_AUDIO}
    COMMENT "Making the live test audio with ffmpeg"
    VERBATIM)
  add_custom_target(vek_test_media ALL
    DEPENDS ${VEK_TEST_CLIP} ${VEK_TEST_PICTURE} ${VEK_TEST_CLIP_10S} ${VEK_TEST_TALK} ${VEK_TEST_LIVE_AUDIO})
else()
  set(VEK_TEST_MEDIA FALSE)
  message(WARNING "ffmpeg not found: the tests that stream the test media will skip")
  add_custom_target(vek_test_media)
endif()
