// The video runtime over real loopback sockets, with the real frame-file camera in a scratch
// directory and the real output thread. Time for the stall rule is passed in, so two seconds
// of silence cost no waiting; socket traffic is waited for with short polls.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "../../virtual_camera/tests/camera_test_support.hpp"
#include "voxt_test_support/log_capture.hpp"
#include "voxt_video_runtime/video_runtime.hpp"
#include "voxt_virtual_camera/frame_file_backend.hpp"

namespace voxt::video {
namespace {

using namespace std::chrono_literals;
using camera::testing::ScratchDir;
using Clock = VideoRuntime::Clock;

// Gives the bytes of one whole frame, header and payload, as a phone writes them to the socket or
// as one inbox item. The size is fixed at 540x960, so tests tell frames apart by sequence,
// timestamp and payload.
std::vector<std::uint8_t> frame_bytes(std::uint64_t sequence, std::uint64_t timestamp_ms,
                                      std::vector<std::uint8_t> payload) {
  std::vector<std::uint8_t> out;
  append_video_frame(out, VideoFrameHeader{540, 960, sequence, timestamp_ms, 0}, payload);
  return out;
}

// A desktop runtime on a loopback port, joined to the output thread by one queue and one camera.
// No pump thread runs: nothing is accepted, read or timed out until a test calls sync, so each
// test decides when a step happens and what time it sees.
class VideoRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto backend = camera::FrameFileBackend::create(
        camera::FrameFileLocation{scratch_.path() / "voxtrel" / camera::kFrameFileName, true});
    ASSERT_TRUE(backend.has_value());
    // The path has to be read before the backend is moved into the camera below; tests open it
    // later to see what the output thread wrote.
    frame_file_ = backend->frame_file();
    camera_ = std::make_shared<SharedVirtualCamera>(
        std::make_unique<camera::FrameFileBackend>(std::move(*backend)));
    queue_ = std::make_shared<FrameQueue>();
    // The output thread must get the same queue and camera as the runtime. With another queue,
    // frames would be counted and previewed but never reach the frame file.
    output_.emplace(queue_, camera_);
    auto runtime =
        VideoRuntime::create(protocol::DeviceRole::Desktop, media_peer_, camera_, queue_);
    ASSERT_TRUE(runtime.has_value()) << runtime.error();
    runtime_.emplace(std::move(*runtime));
    ASSERT_TRUE(runtime_->bound_port().has_value());
  }

  // The system completes the connection from the listen queue, so this returns before the runtime
  // has accepted anything. Whether the caller is taken or refused is settled in the next sync.
  net::TcpStream connect() {
    auto address =
        net::SocketAddress::parse("127.0.0.1:" + std::to_string(*runtime_->bound_port()));
    auto stream = net::TcpStream::connect(*address);
    EXPECT_TRUE(stream.has_value());
    return std::move(*stream);
  }

  // The runtime takes TCP streams only from the address held here. A test must set it before the
  // step that accepts its connection, or that connection is closed.
  void authorise_loopback() { media_peer_->set(*net::IpAddress::parse("127.0.0.1")); }

  // Runs pump steps (the clock advancing 10 ms each) until `done` holds; false after 5 s.
  template <class Done>
  bool pump_until(Done done) {
    // 500 steps of 10 ms make the 5 s. The condition is checked after the sync, so at least one
    // step runs even when it already holds. The made-up clock moves too: 200 steps without a frame
    // would reach the two-second stall rule.
    for (int i = 0; i < 500; ++i) {
      now_ += 10ms;
      EXPECT_TRUE(runtime_->sync(now_).has_value());
      if (done()) {
        return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Whether the other end has closed the connection (a read sees end of stream or an error).
  static bool closed_by_peer(net::TcpStream& stream) {
    (void)stream.set_read_timeout(std::chrono::milliseconds(3000));
    std::uint8_t byte = 0;
    // An orderly close reads as 0 bytes and a reset as an error. Both count, since a socket closed
    // with unread data in it may be reset.
    const auto got = stream.read(std::span(&byte, 1));
    return !got || *got == 0;
  }

  // Declared first and so destroyed last, after the runtime, the output thread and the camera that
  // use the files in it.
  ScratchDir scratch_;
  std::filesystem::path frame_file_;
  net::SharedMediaPeerAddress media_peer_ = net::make_media_peer_address();
  SharedCamera camera_;
  std::shared_ptr<FrameQueue> queue_;
  // Optional so that a test can end the output thread early with reset while the runtime lives on.
  std::optional<CameraOutputThread> output_;
  std::optional<VideoRuntime> runtime_;
  // The time given to sync. It must not run backwards within a test, because stall, log and retry
  // deadlines are all measured from earlier values of it.
  Clock::time_point now_ = Clock::now();
};

// Follows the media peer address through its three states: unset, where a caller is closed at
// once; set, where the first caller is kept and a second one closed; and cleared, where the kept
// stream is dropped.
TEST_F(VideoRuntimeTest, RefusesEveryoneWithoutASessionAndASecondPeerWithOne) {
  auto early = connect();
  // A condition that is true from the start runs exactly one step, enough to accept the waiting
  // connection and close it.
  ASSERT_TRUE(pump_until([&] { return true; }));
  EXPECT_FALSE(runtime_->has_peer());
  EXPECT_TRUE(closed_by_peer(early));

  authorise_loopback();
  auto phone = connect();
  ASSERT_TRUE(pump_until([&] { return runtime_->has_peer(); }));
  auto intruder = connect();
  ASSERT_TRUE(phone.write_all(frame_bytes(1, 1000, {1, 2, 3})).has_value());
  // The steps that wait for the phone's frame also deal with the intruder, which is already in the
  // listen queue.
  ASSERT_TRUE(pump_until([&] { return runtime_->status().frames_received == 1; }));
  EXPECT_TRUE(closed_by_peer(intruder));
  // A second frame over the first connection shows that refusing the intruder left the accepted
  // stream alone.
  ASSERT_TRUE(phone.write_all(frame_bytes(2, 1033, {4})).has_value());
  ASSERT_TRUE(pump_until([&] { return runtime_->status().frames_received == 2; }));
  EXPECT_TRUE(runtime_->status().transport_connected);

  // The session ends: its video connection goes with it.
  media_peer_->clear();
  ASSERT_TRUE(pump_until([&] { return !runtime_->has_peer(); }));
  EXPECT_TRUE(closed_by_peer(phone));
  EXPECT_FALSE(runtime_->status().transport_connected);
}

// The close usually comes in a step of its own, after the step that read the last frame.
TEST_F(VideoRuntimeTest, APhoneThatClosesItsStreamIsNamedInTheLog) {
  test_support::LogCapture logs;
  authorise_loopback();
  auto phone = connect();
  // The phone's local address is the one the runtime sees as its peer, so it is the text expected
  // in the log line.
  const auto phone_address = phone.local_address();
  ASSERT_TRUE(phone_address.has_value());
  ASSERT_TRUE(phone.write_all(frame_bytes(1, 1000, {1})).has_value());
  // Waiting for the frame before the shutdown keeps the two in separate steps, so the close is met
  // by a step that reads no frame.
  ASSERT_TRUE(pump_until([&] { return runtime_->status().frames_received == 1; }));
  ASSERT_TRUE(phone.shutdown(net::Shutdown::Both).has_value());
  ASSERT_TRUE(pump_until([&] { return !runtime_->has_peer(); }));
  EXPECT_TRUE(logs.contains("video peer " + phone_address->to_string() + " closed the stream"))
      << logs.dump();
  EXPECT_FALSE(runtime_->status().transport_connected);
}

// Sends sequences 7, 8 and 9 and checks what the preview holds after each change, then passes in
// later times to reach the stall rule without waiting.
TEST_F(VideoRuntimeTest, PreviewServesTheNewestFrameOnceAndStallClearsTheStream) {
  authorise_loopback();
  auto phone = connect();
  // Both frames go out in one write, so the runtime has to split them by their headers. Only the
  // later one stays for the preview.
  std::vector<std::uint8_t> both = frame_bytes(7, 1000, {0xAA});
  const auto second = frame_bytes(8, 1033, {0xFF, 0xD8, 0x01});
  both.insert(both.end(), second.begin(), second.end());
  ASSERT_TRUE(phone.write_all(both).has_value());
  ASSERT_TRUE(pump_until([&] { return runtime_->status().frames_received == 2; }));

  // A preview packet is the sequence as eight bytes, lowest first, and then the payload: 8
  // followed by seven zeros, then the three bytes of the second frame.
  const std::vector<std::uint8_t> packet = {8, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xD8, 0x01};
  EXPECT_EQ(runtime_->preview_packet_since(std::nullopt), packet);
  // The argument is the last sequence the caller has. With 7 the held frame 8 is newer and is
  // returned; with 8 nothing is newer and the packet is empty.
  EXPECT_EQ(runtime_->preview_packet_since(7), packet);
  EXPECT_TRUE(runtime_->preview_packet_since(8).empty());
  EXPECT_EQ(runtime_->preview_packet_since(std::nullopt), packet) << "fetching keeps the frame";

  // Turning the preview off drops the held frame as well as hiding it, so turning it on again
  // shows nothing until frame 9 arrives.
  runtime_->set_preview_enabled(false);
  EXPECT_TRUE(runtime_->preview_packet_since(std::nullopt).empty());
  runtime_->set_preview_enabled(true);
  EXPECT_TRUE(runtime_->preview_packet_since(std::nullopt).empty()) << "the frame was discarded";
  ASSERT_TRUE(phone.write_all(frame_bytes(9, 1066, {0x09})).has_value());
  ASSERT_TRUE(pump_until([&] { return runtime_->status().frames_received == 3; }));
  // Eight sequence bytes and one payload byte make 9.
  EXPECT_EQ(runtime_->preview_packet_since(8).size(), 9U);

  auto status = runtime_->status();
  EXPECT_TRUE(status.streaming);
  EXPECT_EQ(status.width, 540);
  EXPECT_EQ(status.last_sequence, 9U);
  // The rate comes from the timestamps in the headers, not from arrival times: 1000, 1033 and 1066
  // are two intervals in 66 ms, about 30.3 frames a second.
  EXPECT_NEAR(status.frame_rate, 2 * 1000.0F / 66, 1e-3);

  // The last step of pump_until took frame 9 at now_, so silence is counted from there. At 1999 ms
  // the stream still stands; at exactly 2000 ms it has stalled.
  ASSERT_TRUE(runtime_->sync(now_ + 1999ms).has_value());
  EXPECT_TRUE(runtime_->status().streaming);
  ASSERT_TRUE(runtime_->sync(now_ + 2000ms).has_value());
  status = runtime_->status();
  // A stall clears what describes the current stream but keeps the connection and the totals. The
  // 5 bytes are the payloads alone, 1 + 3 + 1; headers are not counted.
  EXPECT_EQ(status, (VideoStatus{.transport_connected = true,
                                 .streaming = false,
                                 .frames_received = 3,
                                 .bytes_received = 5,
                                 .last_sequence = std::nullopt,
                                 .last_timestamp_ms = std::nullopt,
                                 .width = 0,
                                 .height = 0,
                                 .frame_rate = 0.0F,
                                 .last_error = std::nullopt}));
  EXPECT_TRUE(runtime_->preview_packet_since(std::nullopt).empty());
}

// What the pump waits on and until when, as the stream comes and goes.
TEST_F(VideoRuntimeTest, WaitHandlesAndTheNextDueTimeFollowTheStream) {
  // The handles have fixed places: the listener first, the TCP stream second and the media inbox
  // third, with -1 for one that is not to be watched.
  const auto listener = runtime_->wait_handles()[0];
  EXPECT_GE(listener, 0);
  EXPECT_EQ(runtime_->wait_handles()[1], -1);
  EXPECT_EQ(runtime_->next_due(now_), std::nullopt) << "idle: only a socket brings work";

  // Two refused connections: the second is counted, and its summary falls due in a second.
  auto first = connect();
  auto second = connect();
  // One step refuses both callers at the same made-up time. The first refusal is logged and opens
  // the one-second window; the second is only counted.
  ASSERT_TRUE(runtime_->sync(now_).has_value());
  EXPECT_TRUE(closed_by_peer(first));
  EXPECT_TRUE(closed_by_peer(second));
  // 300 ms of the window are gone, so 1000 - 300 = 700 ms remain. The step at one second writes
  // the summary, and after that nothing is due.
  EXPECT_EQ(runtime_->next_due(now_ + 300ms), 700U);
  ASSERT_TRUE(runtime_->sync(now_ + 1s).has_value());
  EXPECT_EQ(runtime_->next_due(now_ + 1s), std::nullopt);
  // Catches up with the time already passed to sync, so that the steps below do not go back before
  // it.
  now_ += 1s;

  authorise_loopback();
  auto phone = connect();
  ASSERT_TRUE(pump_until([&] { return runtime_->has_peer(); }));
  // The listener is still watched while a phone is connected; otherwise a second caller would wait
  // unanswered.
  EXPECT_EQ(runtime_->wait_handles()[0], listener);
  EXPECT_GE(runtime_->wait_handles()[1], 0);
  EXPECT_EQ(runtime_->next_due(now_), std::nullopt) << "connected, not streaming";

  ASSERT_TRUE(phone.write_all(frame_bytes(1, 1000, {1})).has_value());
  ASSERT_TRUE(pump_until([&] { return runtime_->status().streaming; }));
  const auto frame_at = now_;  // the step that took the frame
  struct Case {
    std::chrono::microseconds after_frame;
    std::uint64_t due_ms;
  };
  // The wait is 2000 ms less the time since the frame, rounded up to a whole millisecond: after
  // 1999.4 ms the remaining 0.6 becomes 1, so the pump does not wake just before the deadline.
  // Past the deadline it is 0, never negative.
  const Case cases[] = {{0us, 2000}, {1500ms, 500}, {1999'400us, 1}, {2000ms, 0}, {2500ms, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(runtime_->next_due(frame_at + c.after_frame), c.due_ms) << c.after_frame.count();
  }
  ASSERT_TRUE(runtime_->sync(frame_at + 2000ms).has_value());
  EXPECT_FALSE(runtime_->status().streaming);
  // The deadline goes away with the stream. If it stayed at 0, the pump would wake again and again
  // with nothing to do.
  EXPECT_EQ(runtime_->next_due(frame_at + 2000ms), std::nullopt);
}

// Out of descriptors, accept() fails while the listener stays readable: the pump leaves the
// listener alone for a while instead of spinning on it, then takes the connection.
TEST_F(VideoRuntimeTest, AFailingAcceptPausesTheListenerInsteadOfSpinning) {
  authorise_loopback();
  auto phone = connect();  // waits in the listen queue
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  // dup returns the lowest free descriptor number. It is closed again at once, which leaves that
  // number as the next one accept would need.
  const int lowest_free = ::dup(STDERR_FILENO);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit no_more = before;
  // The limit is one more than the highest number allowed. Setting it to the lowest free number
  // makes the next new descriptor fail, while those already open keep working.
  no_more.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &no_more), 0);
  const auto synced = runtime_->sync(now_);
  // The limit holds for the whole process, so it is put back before the result is checked; a
  // failed assertion then cannot leave later tests without descriptors.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);

  ASSERT_FALSE(synced.has_value());
  EXPECT_NE(synced.error().find("Too many open files"), std::string::npos) << synced.error();
  // The listener is left out while it is paused, and the 100 ms below is when the pump should try
  // again. The phone stays in the listen queue meanwhile, and about ten steps later it is
  // accepted.
  EXPECT_EQ(runtime_->wait_handles()[0], -1);
  EXPECT_EQ(runtime_->next_due(now_), 100U);
  ASSERT_TRUE(pump_until([&] { return runtime_->has_peer(); }));
  EXPECT_GE(runtime_->wait_handles()[0], 0);
  EXPECT_EQ(runtime_->next_due(now_), std::nullopt);
}

TEST_F(VideoRuntimeTest, EightMebibyteFrameIsTakenAndOneByteMoreDropsTheConnection) {
  authorise_loopback();
  auto phone = connect();
  // The frame is far larger than socket buffers usually hold, so the write blocks until the
  // runtime reads. Sending from this thread would block before the first step could run.
  std::thread sender([&] {
    // Scrap bytes first: the receiver skips them.
    (void)phone.write_all(std::vector<std::uint8_t>{'x', 'V', 'X'});
    (void)phone.write_all(
        frame_bytes(1, 1000, std::vector<std::uint8_t>(kMaxVideoPayloadBytes, 0x5A)));
    // Only a header is sent for the second frame. The runtime must refuse it from the announced
    // length, without waiting for a payload.
    auto header = encode_video_frame_header(VideoFrameHeader{540, 960, 2, 1033, 0});
    const std::uint32_t too_large = kMaxVideoPayloadBytes + 1;
    // Puts the length, one byte over the limit, straight into its four bytes at offset 26 of the
    // encoded header. memcpy is used because that offset is not aligned for a 32-bit value.
    std::memcpy(&header[26], &too_large, 4);
    (void)phone.write_all(header);
  });
  // Both conditions are needed: the count alone could hold before the oversized header has been
  // read, and the connection alone is also missing before the first accept.
  ASSERT_TRUE(pump_until([&] {
    return runtime_->status().frames_received == 1 && !runtime_->status().transport_connected;
  }));
  sender.join();
  const auto status = runtime_->status();
  EXPECT_EQ(status.frames_received, 1U);
  // Exactly the first payload: neither the scrap bytes in front of it nor the refused length is
  // added.
  EXPECT_EQ(status.bytes_received, kMaxVideoPayloadBytes);
  EXPECT_EQ(status.last_error, "视频帧超过允许大小。");
  EXPECT_FALSE(runtime_->has_peer());
  EXPECT_TRUE(closed_by_peer(phone));

  // The pump goes on, and the next connection clears the error.
  auto again = connect();
  ASSERT_TRUE(pump_until([&] { return runtime_->has_peer(); }));
  EXPECT_EQ(runtime_->status().last_error, std::nullopt);
}

TEST_F(VideoRuntimeTest, FramesReachTheCameraAndAGoneOutputIsReported) {
  authorise_loopback();
  auto phone = connect();
  // A real JPEG, since this frame has to go all the way through the camera and not just through
  // the runtime.
  const auto jpeg = camera::testing::solid_jpeg(540, 960, 0, 128, 255, 85);
  ASSERT_TRUE(phone.write_all(frame_bytes(1, 1000, jpeg)).has_value());
  ASSERT_TRUE(pump_until([&] { return runtime_->status().frames_received == 1; }));
  auto reader = camera::FrameFileReader::open(frame_file_);
  // The frame file is written on the output thread, which takes no part in the made-up clock. So
  // this waits in real time, for up to 3 s, first for a file that opens and then for its sequence.
  for (int i = 0; i < 300 && !reader; ++i) {
    std::this_thread::sleep_for(10ms);
    reader = camera::FrameFileReader::open(frame_file_);
  }
  ASSERT_TRUE(reader.has_value()) << reader.error();
  // The file counts by its own sequence: after the stream's frame 1 it stands at 2.
  for (int i = 0; i < 300 && reader->current_sequence() != 2; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(reader->current_sequence(), 2U);

  // The thread has to be gone before frame 2 is sent, so that the runtime finds no one to take the
  // frame. It still counts and previews it, and reports the loss in last_error.
  output_.reset();  // the output thread ends
  ASSERT_TRUE(phone.write_all(frame_bytes(2, 1033, jpeg)).has_value());
  ASSERT_TRUE(pump_until([&] { return runtime_->status().frames_received == 2; }));
  EXPECT_EQ(runtime_->status().last_error, "虚拟摄像头输出线程已停止。");
  EXPECT_EQ(runtime_->preview_packet_since(1).size(), 8 + jpeg.size()) << "still previewed";
}

// A browser phone's frames come through the media inbox, whole, and are handled as TCP frames
// are: status, preview, camera.
TEST_F(VideoRuntimeTest, ABrowserPhonesFramesShowInTheStatusThePreviewAndTheCamera) {
  auto inbox = *message_peer::MediaInbox::create(message_peer::MediaKind::video);
  runtime_->set_media_inbox(inbox);
  // With an inbox set, the third handle lets the pump wake for browser frames just as it does for
  // sockets.
  ASSERT_GE(runtime_->wait_handles()[2], 0);
  test_support::LogCapture logs;
  // Only a label for the sender, used in the log; nothing is connected at this port.
  const net::SocketAddress from(net::IpAddress::loopback_v4(), 50000);
  const auto jpeg = camera::testing::solid_jpeg(540, 960, 0, 128, 255, 85);
  inbox->offer({.peer_serial = 3, .address = from, .frame = frame_bytes(1, 1000, jpeg)});
  // Neither the TCP media peer address nor a connection is needed.
  ASSERT_TRUE(runtime_->sync(now_).has_value());
  // One step is enough here, without polling: the item was already in the inbox when sync ran.
  auto status = runtime_->status();
  EXPECT_TRUE(status.transport_connected);
  EXPECT_TRUE(status.streaming);
  EXPECT_EQ(status.frames_received, 1U);
  EXPECT_EQ(status.last_sequence, 1U);
  EXPECT_EQ(status.width, 540U);
  EXPECT_EQ(status.height, 960U);
  EXPECT_EQ(status.bytes_received, jpeg.size());
  EXPECT_TRUE(runtime_->has_peer());
  const auto preview = runtime_->preview_packet_since(std::nullopt);
  ASSERT_EQ(preview.size(), 8 + jpeg.size());
  // The first 8 bytes are the sequence; the JPEG must follow unchanged.
  EXPECT_TRUE(std::equal(jpeg.begin(), jpeg.end(), preview.begin() + 8));
  EXPECT_TRUE(logs.contains("video runtime received first frame from 127.0.0.1:50000 540x960"))
      << logs.dump();
  auto reader = camera::FrameFileReader::open(frame_file_);
  for (int i = 0; i < 300 && !reader; ++i) {
    std::this_thread::sleep_for(10ms);
    reader = camera::FrameFileReader::open(frame_file_);
  }
  ASSERT_TRUE(reader.has_value()) << reader.error();
  for (int i = 0; i < 300 && reader->current_sequence() != 2; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(reader->current_sequence(), 2U);

  // A frame that is not one whole frame is skipped with a warning; the stream goes on.
  auto cut = frame_bytes(2, 1033, jpeg);
  // One byte short, the payload no longer matches the length in its header, so the item is not a
  // whole frame.
  cut.pop_back();
  inbox->offer({.peer_serial = 3, .address = from, .frame = std::move(cut)});
  inbox->offer({.peer_serial = 3, .address = from, .frame = frame_bytes(3, 1066, jpeg)});
  // Both items are handled in one step. Frame 2 is skipped and not counted, so the total goes from
  // 1 to 2 while the last sequence goes from 1 to 3.
  ASSERT_TRUE(runtime_->sync(now_ + 10ms).has_value());
  EXPECT_EQ(runtime_->status().frames_received, 2U);
  EXPECT_EQ(runtime_->status().last_sequence, 3U);
  EXPECT_TRUE(logs.contains("undecodable video frame of")) << logs.dump();

  // The end item ends the stream.
  inbox->offer({.peer_serial = 3, .address = from, .frame = {}});
  // Unlike a stall, the end takes effect at once and also ends the connection state, and the held
  // preview frame goes with it.
  ASSERT_TRUE(runtime_->sync(now_ + 20ms).has_value());
  status = runtime_->status();
  EXPECT_FALSE(status.transport_connected);
  EXPECT_FALSE(status.streaming);
  EXPECT_FALSE(runtime_->has_peer());
  EXPECT_TRUE(runtime_->preview_packet_since(std::nullopt).empty());
}

// In the mobile role the runtime is built without a camera and opens no port. A step still
// succeeds, and with no handle and no deadline a pump has no reason to wake for work.
TEST(VideoRuntimeOnAPhone, HasNoListener) {
  auto queue = std::make_shared<FrameQueue>();
  auto runtime = VideoRuntime::create(protocol::DeviceRole::Mobile, net::make_media_peer_address(),
                                      nullptr, queue);
  ASSERT_TRUE(runtime.has_value());
  EXPECT_EQ(runtime->bound_port(), std::nullopt);
  EXPECT_TRUE(runtime->sync(Clock::now()).has_value());
  EXPECT_EQ(runtime->wait_handles(), (std::array<int, 3>{-1, -1, -1}));
  EXPECT_EQ(runtime->next_due(Clock::now()), std::nullopt);
}

}  // namespace
}  // namespace voxt::video
