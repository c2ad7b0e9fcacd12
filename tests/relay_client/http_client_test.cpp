// The libcurl transport against a raw socket server: the bytes of each
// request, how answers and failures become values, time limits, redirects
// and TLS.
#include "relay_client/http_client.h"

#include <signal.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "context/command_context.h"
#include "context/relay_connection.h"
#include "relay_client/http_status.h"
#include "relay_client/relay_api.h"
#include "relay_client/test_servers.h"
#include "storage/config.h"
#include "support/test_support.h"
#include "support/vrel_home.h"
#include "wire/transfers.h"

namespace vrel {
namespace {

using namespace std::chrono_literals;
using testing::RawRequest;
using testing::RawServer;
using testing::ScopedEnv;

Bytes cipherOf(const PieceAnswer& piece) {
  return Bytes(piece.cipher_text.begin(), piece.cipher_text.end());
}

// A client that gives up reading 64 KiB into an error body closes the
// connection under the server's feet; that must not kill the test process.
const bool kIgnoreSigpipe = [] {
  signal(SIGPIPE, SIG_IGN);
  return true;
}();

RawServer::Handler answer(int status, std::string body, std::string type = "application/json",
                          std::string extra_headers = "") {
  return [=](const RawRequest&, RawServer::Reply& out) {
    out.write(testing::httpAnswer(status, body, type, extra_headers));
  };
}

TEST(HTTPServerClient, RemovesEveryTrailingSlashAndAppendsPathsDirectly) {
  RawServer server(answer(200, R"({"transfer_id":"t1","stored_bytes":7})"));
  HTTPServerClient client(server.url() + "///");
  EXPECT_EQ(client.baseURL(), server.url());

  SendTransferRequest req;
  req.AccountCredential = "cred";
  req.Envelope.TransferID = "t1";
  auto resp = SendTransfer({client, ""}, req);
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->TransferID, "t1");
  EXPECT_EQ(resp->StoredBytes, 7);

  auto got = server.last();
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.target, "/v1/transfers");
  EXPECT_EQ(got.header("Content-Type"), "application/json");
  EXPECT_EQ(got.header("Accept"), "application/json");
  EXPECT_EQ(got.body, encodeJSON(req));
  // The credential travels only in the body.
  EXPECT_EQ(got.head.find("cred"), std::string::npos) << got.head;
}

TEST(HTTPServerClient, LoadsTheConfiguredURLTrimmed) {
  testing::TempDir home;
  const UserDirs dirs{home.path(), "", ""};
  LocalState local(dirs);

  Config config = defaultConfig("");
  config.ServerURL = " \thttps://relay.test///  ";
  ASSERT_TRUE(saveConfig(local, config));
  CommandContext ctx(dirs);
  auto loaded = ctx.config();
  ASSERT_TRUE(loaded) << loaded.error().text();
  auto client = relayClientFor(**loaded);
  ASSERT_TRUE(client) << client.error().text();
  EXPECT_EQ((*client)->baseURL(), "https://relay.test");

  for (const char* blank : {"", "   "}) {
    config.ServerURL = blank;
    ASSERT_TRUE(saveConfig(local, config));
    CommandContext fresh(dirs);
    auto none = fresh.relay();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(), "Vrel server URL is not configured");
  }
}

// How a failed answer turns into an error value.
TEST(HTTPServerClient, FailedAnswers) {
  std::string big(100 * 1024, 'x');
  for (std::size_t i = 0; i < big.size(); i += 97) big[i] = static_cast<char>('a' + i % 26);

  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string type;
    // A ServerError is expected when code is set; otherwise the text.
    std::string code, message, text;
  };
  const Case cases[] = {
      {"code only", 404, R"({"code":"vrel_name_not_found"})", "application/json",
       "vrel_name_not_found", "Not Found", "Not Found"},
      {"padded code and message", 400, R"({"code":"  bad_input \n","message":"  no good  "})",
       "application/json", "bad_input", "no good", "no good"},
      {"message of the wrong type", 403, R"({"code":"unauthorized","message":42})",
       "application/json", "unauthorized", "Forbidden", "Forbidden"},
      {"unknown members ignored", 409, R"({"x":[1],"code":"vrel_name_taken","message":"taken"})",
       "application/json", "vrel_name_taken", "taken", "taken"},
      {"code of the wrong type", 403, R"({"code":7,"message":"m"})", "application/json", "", "",
       R"(Vrel server returned HTTP 403: {"code":7,"message":"m"})"},
      {"blank code", 409, R"({"code":"   ","message":"x"})", "application/json", "", "",
       R"(Vrel server returned HTTP 409: {"code":"   ","message":"x"})"},
      {"not an object", 422, R"(["code"])", "application/json", "", "",
       R"(Vrel server returned HTTP 422: ["code"])"},
      {"plain text", 500, "  database on fire \n", "text/plain", "", "",
       "Vrel server returned HTTP 500: database on fire"},
      {"empty body", 500, "", "", "", "",
       "Vrel server returned HTTP 500: 500 Internal Server Error"},
      {"blank body", 502, " \n ", "text/plain", "", "",
       "Vrel server returned HTTP 502: 502 Bad Gateway"},
      {"huge body", 502, big, "text/plain", "", "",
       "Vrel server returned HTTP 502: " + big.substr(0, 65536)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server(answer(c.status, c.body, c.type));
    HTTPServerClient client(server.url());
    auto got = FindVrelName({client, ""}, "tamrine");
    ASSERT_FALSE(got);
    const ServerError* se = got.error().findServerError();
    if (!c.code.empty()) {
      ASSERT_NE(se, nullptr) << got.error().text();
      EXPECT_EQ(se->Code, c.code);
      EXPECT_EQ(se->Message, c.message);
      EXPECT_EQ(se->HTTPStatus, c.status);
      EXPECT_TRUE(IsServerError(got.error(), c.code));
      EXPECT_TRUE(IsServerError(got.error().wrap("find sender identity"), c.code));
      EXPECT_FALSE(IsServerError(got.error(), c.code + "x"));
    } else {
      EXPECT_EQ(se, nullptr);
      EXPECT_FALSE(IsServerError(got.error(), ""));
    }
    EXPECT_FALSE(got.error().has(ErrorCode::kUnreachable)) << "the relay answered";
    EXPECT_EQ(got.error().text(), c.text);
  }
}

// Status lines with the relay's own reason phrase and with none at all.
TEST(HTTPServerClient, EmptyErrorBodyUsesTheStatusLineAsSent) {
  const std::pair<std::string, std::string> cases[] = {
      {"HTTP/1.1 503 Back Soon\r\nContent-Length: 0\r\n\r\n",
       "Vrel server returned HTTP 503: 503 Back Soon"},
      {"HTTP/1.1 404\r\nContent-Length: 0\r\n\r\n", "Vrel server returned HTTP 404: 404 Not Found"},
      {"HTTP/1.1 599\r\nContent-Length: 0\r\n\r\n", "Vrel server returned HTTP 599: 599"},
  };
  for (const auto& [reply, text] : cases) {
    RawServer server(reply);
    HTTPServerClient client(server.url());
    auto got = GetAccountStatus({client, ""}, "c");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), text);
  }
}

TEST(HTTPServerClient, SuccessBodies) {
  RawServer server([](const RawRequest& req, RawServer::Reply& out) {
    auto reply = [&](std::string_view body, std::string_view type) {
      out.write(testing::httpAnswer(200, body, type));
    };
    if (req.target == "/v1/vrel-names/empty") return reply("", "");  // no body at all
    if (req.target == "/v1/vrel-names/broken") return reply("{\"vrel_name\":", "text/plain");
    if (req.target == "/v1/vrel-names/typed") {
      return reply(R"({"vrel_name":"a","active":"yes"})", "application/json");
    }
    if (req.target == "/v1/vrel-names/trailing") {
      return reply(R"({"vrel_name":"first"} {"vrel_name":"second"} garbage)", "application/json");
    }
    if (req.target == "/v1/transfers/delete") {
      return reply(std::string(1 << 20, 'z'), "text/plain");  // never read
    }
    reply(R"({"vrel_name":"tamrine","key_id":"k","active":true,"extra":{"a":[1]}})"
          "\n",
          "application/json");
  });
  HTTPServerClient client(server.url());
  const Relay relay{client, ""};

  auto ok = FindVrelName(relay, "tamrine");
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->VrelName, "tamrine");
  EXPECT_EQ(ok->KeyID, "k");
  EXPECT_TRUE(ok->Active);
  EXPECT_TRUE(ok->PublicKey.empty());

  // Only the first JSON value is read.
  auto first = FindVrelName(relay, "trailing");
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->VrelName, "first");

  for (const char* name : {"empty", "broken", "typed"}) {
    SCOPED_TRACE(name);
    auto bad = FindVrelName(relay, name);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().text().starts_with("decode Vrel server response: "))
        << bad.error().text();
  }

  // Without a response record any 2xx answer is success, and the client
  // stays usable afterwards.
  EXPECT_TRUE(DeleteTransfer(relay, {"c", "tamrine", "t"}));
  EXPECT_TRUE(FindVrelName(relay, "tamrine"));
}

TEST(HTTPServerClient, DeleteWithoutBodyIsSuccess) {
  RawServer server(answer(204, "", ""));
  HTTPServerClient client(server.url());
  EXPECT_TRUE(DeleteTransfer({client, ""}, {"c", "n", "t"}));
}

TEST(HTTPServerClient, FindVrelNameRequestShape) {
  const std::pair<std::string, std::string> cases[] = {
      {"tamrine", "/v1/vrel-names/tamrine"},
      {"Tam_r-1", "/v1/vrel-names/Tam_r-1"},
      {"a/b c", "/v1/vrel-names/a%2Fb%20c"},
      {"x?y;z,w#", "/v1/vrel-names/x%3Fy%3Bz%2Cw%23"},
  };
  for (const auto& [name, target] : cases) {
    SCOPED_TRACE(name);
    // A raw server sees the request line exactly as sent.
    RawServer server(std::string(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}"));
    HTTPServerClient client(server.url());
    auto got = FindVrelName({client, ""}, name);
    ASSERT_TRUE(got) << got.error().text();
    std::string request = server.request();
    EXPECT_TRUE(request.starts_with("GET " + target + " HTTP/1.1\r\n")) << request;
    EXPECT_NE(request.find("\r\nAccept: application/json\r\n"), std::string::npos) << request;
    EXPECT_EQ(request.find("Content-Type"), std::string::npos) << request;
    EXPECT_EQ(request.find("Content-Length"), std::string::npos) << request;
    EXPECT_TRUE(request.ends_with("\r\n\r\n")) << request;
  }
}

TEST(EscapePathSegment, KeepsUnreservedAndSubDelimsEscapesTheRest) {
  EXPECT_EQ(escapePathSegment("AZaz09-_.~$&+:=@"), "AZaz09-_.~$&+:=@");
  EXPECT_EQ(escapePathSegment("/ ?;,#%\"'()*!<>[]"),
            "%2F%20%3F%3B%2C%23%25%22%27%28%29%2A%21%3C%3E%5B%5D");
  EXPECT_EQ(escapePathSegment(std::string("\x00\x7f\xc3\xa9", 4)), "%00%7F%C3%A9");
  EXPECT_EQ(escapePathSegment(""), "");
}

// Every operation at its method and path, with its request record as body.
TEST(HTTPServerClient, EveryOperationAtItsMethodAndPath) {
  RawServer server([](const RawRequest& req, RawServer::Reply& out) {
    bool list = req.target.ends_with("/list");
    out.write(testing::httpAnswer(200, list ? "[]" : "{}"));
  });
  HTTPServerClient client(server.url());
  const Relay relay{client, ""};

  StreamStartRequest start;
  start.AccountCredential = "c";
  start.Files.push_back({"f1", "a.txt", 3, 8, 1, "", "", false});

  struct Op {
    const char* method;
    const char* path;
    std::function<bool()> call;
    std::string body;  // expected request body; empty for none
  };
  const Op ops[] = {
      {"POST", "/v1/accounts/free",
       [&] {
         return CreateFreeAccount(relay, {"n", {1}, "k"}).has_value();
       },
       encodeJSON(CreateFreeAccountRequest{"n", {1}, "k"})},
      {"POST", "/v1/vrel-names",
       [&] {
         return RegisterVrelName(relay, {"c", "n", {}, "k"}).has_value();
       },
       R"({"account_credential":"c","vrel_name":"n","public_key":null,"key_id":"k"})"},
      {"GET", "/v1/vrel-names/n", [&] { return FindVrelName(relay, "n").has_value(); }, ""},
      {"POST", "/v1/accounts/status", [&] { return GetAccountStatus(relay, "c").has_value(); },
       R"({"account_credential":"c"})"},
      {"POST", "/v1/transfers", [&] { return SendTransfer(relay, {}).has_value(); },
       encodeJSON(SendTransferRequest{})},
      {"POST", "/v1/transfers/list",
       [&] {
         return ListTransfers(relay, {"c", "n"}).has_value();
       },
       R"({"account_credential":"c","vrel_name":"n"})"},
      {"POST", "/v1/transfers/get",
       [&] {
         return GetTransfer(relay, {"c", "n", "t"}).has_value();
       },
       R"({"account_credential":"c","vrel_name":"n","transfer_id":"t"})"},
      {"POST", "/v1/transfers/delete",
       [&] {
         return DeleteTransfer(relay, {"c", "n", "t"}).has_value();
       },
       R"({"account_credential":"c","vrel_name":"n","transfer_id":"t"})"},
      {"POST", "/v1/transfers/stream/start",
       [&] { return StartStreamTransfer(relay, start).has_value(); },
       R"({"account_credential":"c","version":"","transfer_id":"","sender":"","recipient":"",)"
       R"("created_at":"","expires_at":"","wrapped_transfer_key":{"method":"","nonce":null,)"
       R"("cipher_text":null},"files":[{"file_id":"f1","file_name":"a.txt","original_size":3,)"
       R"("chunk_size":8,"chunk_count":1}]})"},
      {"POST", "/v1/transfers/stream/chunk",
       [&] {
         return StoreStreamChunk(relay, encodeJSON(StreamChunkRequest{"c", "t", {}})).has_value();
       },
       encodeJSON(StreamChunkRequest{"c", "t", {}})},
      {"POST", "/v1/transfers/stream/status",
       [&] {
         return GetStreamStatus(relay, {"c", "t"}).has_value();
       },
       R"({"account_credential":"c","transfer_id":"t"})"},
      {"POST", "/v1/transfers/stream/complete",
       [&] {
         return CompleteStreamTransfer(relay, {"c", "t"}).has_value();
       },
       R"({"account_credential":"c","transfer_id":"t"})"},
      {"POST", "/v1/transfers/stream/chunk/get",
       [&] {
         PieceAnswer piece;
         return GetStreamChunkInto(relay, {"c", "t", "f", 3}, piece).has_value();
       },
       R"({"account_credential":"c","transfer_id":"t","file_id":"f","chunk_number":3})"},
      {"POST", "/v1/transfers/stream/get",
       [&] {
         return GetStreamTransfer(relay, {"c", "t"}).has_value();
       },
       R"({"account_credential":"c","transfer_id":"t"})"},
      {"POST", "/v1/transfers/stream/ack",
       [&] {
         return AcknowledgeStreamTransfer(relay, {"c", "t"}).has_value();
       },
       R"({"account_credential":"c","transfer_id":"t"})"},
      {"POST", "/v1/transfers/stream/list",
       [&] {
         return ListStreamTransfers(relay, {"c", "n"}).has_value();
       },
       R"({"account_credential":"c","vrel_name":"n"})"},
  };
  for (const auto& op : ops) {
    SCOPED_TRACE(op.path);
    ASSERT_TRUE(op.call());
    auto got = server.last();
    EXPECT_EQ(got.method, op.method);
    EXPECT_EQ(got.target, op.path);
    EXPECT_EQ(got.body, op.body);
    EXPECT_EQ(got.header("Content-Type"), op.body.empty() ? "" : "application/json");
    EXPECT_EQ(got.header("Accept"), "application/json");
  }
  // One connection serves the whole run.
  auto all = server.requests();
  ASSERT_EQ(all.size(), std::size(ops));
  for (const auto& r : all) EXPECT_EQ(r.connection, 1);
}

TEST(HTTPServerClient, ListAnswers) {
  for (const char* body : {"null", "[]", " null \n"}) {
    SCOPED_TRACE(body);
    RawServer server(answer(200, body));
    HTTPServerClient client(server.url());
    const Relay relay{client, ""};
    auto envelopes = ListTransfers(relay, {"c", "n"});
    ASSERT_TRUE(envelopes) << envelopes.error().text();
    EXPECT_TRUE(envelopes->empty());
    auto streams = ListStreamTransfers(relay, {"c", "n"});
    ASSERT_TRUE(streams) << streams.error().text();
    EXPECT_TRUE(streams->empty());
  }

  RawServer server(answer(
      200, R"([{"transfer_id":"a","file_count":2,"has_message":true},{"transfer_id":"b"}])"));
  HTTPServerClient client(server.url());
  const Relay relay{client, ""};
  auto list = ListTransfers(relay, {"c", "n"});
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].FileCount, 2);
  EXPECT_TRUE((*list)[0].HasMessage);
  EXPECT_EQ((*list)[1].TransferID, "b");
}

// Byte arrays go out as padded standard base64 and come back unchanged.
TEST(HTTPServerClient, BytesRoundTripAsBase64) {
  std::mutex mu;
  StreamChunk stored;
  RawServer server([&](const RawRequest& req, RawServer::Reply& out) {
    std::lock_guard<std::mutex> lock(mu);
    if (req.target == "/v1/transfers/stream/chunk") {
      StreamChunkRequest in;
      if (!decodeJSON(req.body, in)) return out.write(testing::httpAnswer(400, ""));
      stored = in.Chunk;
      return out.write(testing::httpAnswer(200, "{}"));
    }
    StreamChunkGetResponse piece;
    piece.FileID = stored.FileID;
    piece.Payload.Nonce = stored.Payload.Nonce;
    piece.Payload.CipherText = stored.Payload.CipherText;
    out.write(testing::httpAnswer(200, encodeJSON(piece)));
  });
  HTTPServerClient client(server.url());
  const Relay relay{client, ""};

  for (std::size_t size : {1u, 2u, 3u, 4u, 1000u, 65537u}) {
    SCOPED_TRACE(size);
    StreamChunkRequest req;
    req.TransferID = "t";
    req.Chunk.FileID = "f";
    req.Chunk.Payload.Nonce = Bytes{0xfb, 0xff, 0xbf};
    for (std::size_t i = 0; i < size; ++i) {
      req.Chunk.Payload.CipherText.push_back(static_cast<std::uint8_t>(i * 131 + 7));
    }
    ASSERT_TRUE(StoreStreamChunk(relay, encodeJSON(req)));
    std::string body = server.last().body;
    EXPECT_NE(body.find(R"("nonce":"+/+/")"), std::string::npos);  // standard alphabet
    EXPECT_NE(body.find("\"cipher_text\":\"" + encodeBase64(req.Chunk.Payload.CipherText) + "\""),
              std::string::npos);

    PieceAnswer piece;
    auto st = GetStreamChunkInto(relay, {"c", "t", "f", 0}, piece);
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(piece.record.Payload.Nonce, req.Chunk.Payload.Nonce);
    EXPECT_EQ(cipherOf(piece), req.Chunk.Payload.CipherText);
  }
  EXPECT_EQ(encodeBase64(Bytes{1}), "AQ==");  // padded
}

// The receiving loop keeps one answer and one response across pieces:
// nothing of an earlier piece may stand in for a member a later answer
// leaves out, and the request is the operation's usual one.
TEST(HTTPServerClient, PiecesIntoKeptBuffersReplaceEveryMember) {
  RawServer server([](const RawRequest& req, RawServer::Reply& out) {
    StreamChunkGetRequest in;
    if (!decodeJSON(req.body, in)) return out.write(testing::httpAnswer(400, ""));
    if (in.ChunkNumber == 1) {
      return out.write(testing::httpAnswer(200, R"({"file_id":"f","chunk_number":1})"));
    }
    StreamChunkGetResponse piece;
    piece.FileID = "f";
    piece.ChunkNumber = in.ChunkNumber;
    piece.Payload.Compression = "none";
    piece.Payload.Nonce = Bytes(12, 1);
    piece.Payload.CipherText = Bytes(static_cast<std::size_t>(1000 * (in.ChunkNumber + 1)), 7);
    out.write(testing::httpAnswer(200, encodeJSON(piece)));
  });
  HTTPServerClient client(server.url());
  const Relay relay{client, "c"};
  PieceAnswer piece;
  ASSERT_TRUE(GetStreamChunkInto(relay, {{}, "t", "f", 0}, piece));
  EXPECT_EQ(server.last().body,
            R"({"account_credential":"c","transfer_id":"t","file_id":"f","chunk_number":0})");
  EXPECT_EQ(cipherOf(piece), Bytes(1000, 7));
  ASSERT_TRUE(GetStreamChunkInto(relay, {{}, "t", "f", 1}, piece));
  EXPECT_EQ(piece.record.ChunkNumber, 1);
  EXPECT_TRUE(piece.record.Payload.Compression.empty());
  EXPECT_TRUE(piece.record.Payload.Nonce.empty());
  EXPECT_TRUE(piece.cipher_text.empty());
  ASSERT_TRUE(GetStreamChunkInto(relay, {{}, "t", "f", 2}, piece));
  EXPECT_EQ(piece.record.ChunkNumber, 2);
  EXPECT_EQ(cipherOf(piece), Bytes(3000, 7));
}

// A piece answer is read where it lies when it has the relay's plain form;
// every other form is read by the general decoder, so the outcome is the
// same either way.
TEST(HTTPServerClient, PieceAnswersDecodeAsEveryOtherRecord) {
  const std::string cases[] = {
      R"({"transfer_id":"t","file_id":"f","chunk_number":3,"compression":"none","encryption":"aes-256-gcm","original_size":2,"stored_size":18,"nonce":"AQID","cipher_text":"//8="})",
      R"( { "file_id" : "f" , "cipher_text" : "//8=" , "chunk_number" : 3 }  )",
      R"({"file_id":"f","cipher_text":"\/\/8="})",
      R"({"file_id":"f","cipher_text":null,"nonce":null})",
      R"({"file_id":"f","cipher_text":"AQ==","cipher_text":"Ag=="})",
      R"({"file_id":"f","chunk_number":1} {"chunk_number":2})",
      R"({"file_id":"f","chunk_number":"1"})",
      R"({"file_id":"f","cipher_text":"not base64!"})",
      R"({"file_id":"f","cipher_text":"AQ=?","chunk_number":3})",
      R"({"file_id":"f","cipher_text":"AQ==","chunk_number":3,"cipher_text":"Ag=="})",
      R"({"file_id":"f","extra":{"nested":[1,2]},"cipher_text":"AQ=="})",
      R"({"file_id":"f","chunk_number":1.5})",
      R"(["f"])",
  };
  for (const auto& body : cases) {
    SCOPED_TRACE(body);
    RawServer server([&](const RawRequest&, RawServer::Reply& out) {
      out.write(testing::httpAnswer(200, body));
    });
    HTTPServerClient client(server.url());
    PieceAnswer piece;
    piece.raw = "an earlier piece's answer";
    piece.record.Payload.Nonce = Bytes(5, 9);
    Status got = GetStreamChunkInto(Relay{client, "c"}, {{}, "t", "f", 3}, piece);
    StreamChunkGetResponse general;
    Status want = decodeAnswer(body, general);
    ASSERT_EQ(got.has_value(), want.has_value())
        << (got ? want.error().text() : got.error().text());
    if (got) {
      EXPECT_TRUE(piece.record.Payload.CipherText.empty());
      piece.record.Payload.CipherText = cipherOf(piece);
      EXPECT_EQ(encodeJSON(piece.record), encodeJSON(general));
    } else {
      EXPECT_EQ(got.error().text(), want.error().text());
    }
  }
}

TEST(HTTPServerClient, FollowsRedirects) {
  RawServer server([](const RawRequest& req, RawServer::Reply& out) {
    using testing::httpAnswer;
    if (req.target == "/v1/transfers/list") {
      // 307 keeps method and body.
      out.write(httpAnswer(307, "", "", "Location: /moved/list\r\n"));
    } else if (req.target == "/v1/vrel-names/old") {
      out.write(httpAnswer(302, "", "", "Location: /v1/vrel-names/new\r\n"));
    } else if (req.target == "/moved/list" && req.method == "POST" && !req.body.empty()) {
      out.write(httpAnswer(200, R"([{"transfer_id":"r"}])"));
    } else if (req.target == "/v1/vrel-names/new") {
      out.write(httpAnswer(200, R"({"vrel_name":"new"})"));
    } else {
      out.write(httpAnswer(400, ""));
    }
  });
  HTTPServerClient client(server.url());
  const Relay relay{client, ""};
  auto list = ListTransfers(relay, {"c", "n"});
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].TransferID, "r");
  auto id = FindVrelName(relay, "old");
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(id->VrelName, "new");
}

TEST(HTTPServerClient, UnusableURLs) {
  for (const char* url : {"http://exa mple.test", "no scheme here", ""}) {
    SCOPED_TRACE(url);
    HTTPServerClient client(url);
    auto got = FindVrelName({client, ""}, "n");
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().text().starts_with("create Vrel server request: "))
        << got.error().text();
    EXPECT_FALSE(got.error().has(ErrorCode::kUnreachable));
  }
  // A URL that parses but leads nowhere is a failure to connect.
  for (const char* url : {"http://127.0.0.1:1", "ftp://127.0.0.1:1"}) {
    SCOPED_TRACE(url);
    HTTPServerClient client(url);
    auto got = FindVrelName({client, ""}, "n");
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().text().starts_with(std::string("connect to Vrel server ") + url + ": "))
        << got.error().text();
    EXPECT_TRUE(got.error().has(ErrorCode::kUnreachable));
  }
}

// The time limit bounds inactivity, not the whole exchange.
TEST(HTTPServerClient, NoAnswerWithinTheLimit) {
  RawServer silent(std::nullopt);
  HTTPServerClient client(silent.url() + "/");
  client.setTimeout(400ms);
  auto start = std::chrono::steady_clock::now();
  auto got = FindVrelName({client, ""}, "n");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(),
            "connect to Vrel server " + silent.url() + ": no data sent or received for 400ms");
  EXPECT_LT(took, 20s);  // bounded, not a timing assertion
}

TEST(HTTPServerClient, SlowButSteadyAnswerSucceeds) {
  const std::string json = R"({"vrel_name":"tamrine","key_id":"k"})";
  RawServer server([&](const RawRequest&, RawServer::Reply& out) {
    out.write(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n");
    // A few bytes at a time, well past the limit in total.
    for (std::size_t sent = 0; sent < json.size(); sent += 2) {
      if (sent > 0) out.pause(100ms);
      std::string_view part = std::string_view(json).substr(sent, 2);
      out.write(fmt::format("{:x}\r\n{}\r\n", part.size(), part));
    }
    out.pause(100ms);
    out.write("0\r\n\r\n");
  });
  HTTPServerClient client(server.url());
  client.setTimeout(800ms);
  auto start = std::chrono::steady_clock::now();
  auto got = FindVrelName({client, ""}, "tamrine");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->KeyID, "k");
  EXPECT_GT(std::chrono::steady_clock::now() - start, 1s);  // the trickle outlasted the limit
}

TEST(HTTPServerClient, StalledAnswerFails) {
  RawServer server([&](const RawRequest& req, RawServer::Reply& out) {
    if (req.target == "/v1/vrel-names/late") {
      out.pause(10s);  // headers never come in time
      return out.write(testing::httpAnswer(200, "{}"));
    }
    out.write(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
        "d\r\n{\"vrel_name\":\r\n");
    out.pause(10s);
    out.close();
  });
  HTTPServerClient client(server.url());
  client.setTimeout(500ms);

  auto late = FindVrelName({client, ""}, "late");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(),
            "connect to Vrel server " + server.url() + ": no data sent or received for 500ms");

  HTTPServerClient client2(server.url());
  client2.setTimeout(500ms);
  auto cut = FindVrelName({client2, ""}, "partial");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().text(), "decode Vrel server response: no data sent or received for 500ms");
}

TEST(HTTPServerClient, HTTPSWithTrustFromSSLCertFile) {
  testing::SelfSignedCert cert;
  testing::TempDir dir;
  std::string ca = dir.file("ca.pem");
  testing::writeWholeFile(ca, cert.pem());

  RawServer server(answer(200, R"({"vrel_name":"secure"})"), &cert);
  {
    ScopedEnv trust("SSL_CERT_FILE", ca.c_str());
    HTTPServerClient client(server.url("https"));
    auto got = FindVrelName({client, ""}, "secure");
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->VrelName, "secure");
  }
  {
    // The system store does not know this certificate.
    ScopedEnv trust("SSL_CERT_FILE", nullptr);
    HTTPServerClient client(server.url("https"));
    auto got = FindVrelName({client, ""}, "secure");
    ASSERT_FALSE(got);
    EXPECT_TRUE(
        got.error().text().starts_with("connect to Vrel server " + server.url("https") + ": "))
        << got.error().text();
  }
}

TEST(HTTPServerClient, HTTPSNeverRedirectsIntoTheClear) {
  testing::SelfSignedCert cert;
  testing::TempDir dir;
  std::string ca = dir.file("ca.pem");
  testing::writeWholeFile(ca, cert.pem());
  ScopedEnv trust("SSL_CERT_FILE", ca.c_str());

  RawServer plain(answer(200, "[]"));
  std::string target = plain.url() + "/v1/transfers/list";
  RawServer secure(answer(307, "", "", "Location: " + target + "\r\n"), &cert);
  HTTPServerClient client(secure.url("https"));
  auto got = ListTransfers({client, ""}, {"secret-credential", "n"});
  ASSERT_FALSE(got);
  EXPECT_TRUE(
      got.error().text().starts_with("connect to Vrel server " + secure.url("https") + ": "))
      << got.error().text();
  EXPECT_TRUE(plain.requests().empty());
}

TEST(HTTPReasonPhrase, KnownAndUnknown) {
  EXPECT_EQ(httpReasonPhrase(404), "Not Found");
  EXPECT_EQ(httpReasonPhrase(502), "Bad Gateway");
  EXPECT_EQ(httpReasonPhrase(429), "Too Many Requests");
  EXPECT_EQ(httpReasonPhrase(299), "");
  EXPECT_EQ(httpReasonPhrase(0), "");
}

}  // namespace
}  // namespace vrel

namespace vrel {
namespace {

TEST(HTTPServerClient, AnswersAreCappedByOperation) {
  // Past 16 MiB a list or a lookup is refused while it is read; a piece
  // answer may be larger, up to the largest piece a receiver accepts.
  std::string big = "[" + std::string(17u << 20, ' ') + "]";
  RawServer server(answer(200, big));
  HTTPServerClient client(server.url());
  const Relay relay{client, ""};
  auto listed = ListTransfers(relay, {});
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().text(), "Vrel server response is too large");
  PieceAnswer piece;
  auto got = GetStreamChunkInto(relay, {}, piece);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().text(), "Vrel server response is too large");
  EXPECT_GT(wire::maxAnswerBytes(wire::Operation::GetStreamChunk),
            static_cast<std::size_t>(wire::kMaxPieceSize) / 3 * 4);
  EXPECT_GT(wire::maxAnswerBytes(wire::Operation::GetTransfer),
            static_cast<std::size_t>(wire::kMaxEnvelopeFileBytes) / 3 * 4);
}

TEST(RelayURL, PlainHTTPIsProtectedOnlyToThisMachine) {
  const struct {
    const char* url;
    bool is_protected;
  } cases[] = {
      {"https://relay.example", true},
      {"HTTPS://relay.example:8443/x", true},
      {"http://127.0.0.1:8080", true},
      {"http://127.1.2.3", true},
      {"http://localhost:9/v", true},
      {"http://[::1]:8080", true},
      {"http://relay.example", false},
      {"http://10.0.0.1:8080", false},
      {"http://127.0.0.1.evil.example", false},
      {"http://user@relay.example", false},
      {"http://[::2]:80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isProtectedRelayURL(c.url), c.is_protected) << c.url;
}

// The front end adds the hint after the error line; only a relay that gave
// no answer while the URL is still the built-in one earns it.
TEST(RelayHint, OnlyWhenTheBuiltInRelayGivesNoAnswer) {
  testing::TempDir home;
  const UserDirs dirs{home.path(), "", ""};
  LocalState local(dirs);
  const Error no_answer("connect to Vrel server x: Could not resolve host",
                        ErrorCode::kUnreachable);
  const std::string hint = "hint: choose your relay with 'vrel config set url <URL>'";
  const struct {
    const char* url;
    Error err;
    bool hinted;
  } cases[] = {
      {kDefaultServerURL, no_answer.wrap("start streaming transfer"), true},
      {" https://relay.vrel.example/ ", no_answer, true},
      {kDefaultServerURL, Error::fromServer({"internal", "relay broke", 500}), false},
      {kDefaultServerURL, Error("Vrel server returned HTTP 502: 502 Bad Gateway"), false},
      {"http://127.0.0.1:1", no_answer, false},
      {"https://relay.vrel.example.org", no_answer, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + (" / " + c.err.text()));
    Config config = defaultConfig("");
    config.ServerURL = c.url;
    ASSERT_TRUE(saveConfig(local, config));
    CommandContext ctx(dirs);
    EXPECT_EQ(ctx.relayHint(c.err), c.hinted ? hint : "");
  }
}

}  // namespace
}  // namespace vrel
