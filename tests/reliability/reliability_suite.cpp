// Load, faults and hostile input against the real zelvo-backend, with fake model services.
//
//   reliability_suite [--load-seconds N] [--kills N] [--earlier N]
//                     [--only load|faults|models|probes|stalled|flood|conversation|slowclients|h2window]
//
// Sections:
//   load    several clients search, chat (whole and streamed) and upload at once for N seconds
//           (default 60): no 5xx, no failed request, and afterwards every document whose upload
//           answered 200 has its rows and its vectors.
//   faults  the backend is killed with SIGKILL at a random moment while a client uploads and
//           deletes, N times (default 50): every restart succeeds, PRAGMA integrity_check is "ok",
//           every document whose upload answered 200 (and whose deletion never answered 200) is
//           there with its chunk rows and vectors, every document whose deletion answered 200 is
//           gone.
//   models  the embeddings and chat services fail, hang or answer garbage: every request still
//           answers (the failure inside a 200 answer where the routes say so), and the health
//           probe answers within a second meanwhile.
//   probes  every protected route without a token and with a forged one, SQL metacharacters in
//           text inputs, file names that try to leave uploads/, oversized headers and bodies, and
//           path tricks on the page files.
//   stalled both model services accept and never answer; 1,000 requests (half 1 MB uploads,
//           half chats) are abandoned by their clients after 2 s: the backend's RSS and open
//           descriptors are back within 10% of their starting figures within the model calls'
//           stall bound plus 10 s.
//   flood   32 wrong-password sign-ins kept in flight: GET /api/me p99 at most 50 ms meanwhile.
//   conversation  N earlier requests (default 120,000: searches, chats, sign-ins, health) and
//           then 4,000 chat requests naming a conversation: every one answered, the backend
//           alive, the conversation holding the question and answer of every whole chat.
//   slowclients  1,000 connections each holding half a request head: the health probe p99 at
//           most 50 ms while they are held, and every one of them closed by the server within
//           the head bound (30 s) plus 5 s.
//   h2window  50 HTTP/2 connections that set every stream window to zero, each opening 100
//           streams for a 256 KiB page file (25 MiB of answers per connection): the backend's RSS
//           grows by at most the per-connection cap (4 MiB) times the connections, the streams
//           past the cap are reset, and 2 s after the clients have left the RSS is back within a
//           tenth of that bound of its starting figure.
// A backend that dies on its own (not by our SIGKILL) fails its section with the end of its
// standard error; a core it leaves (core_pattern "core": in its working directory) is moved to
// $ZELVO_CORE_DIR before that directory is removed.
// Prints a Markdown table and the details of anything that did not hold; exits 1 if anything
// did not hold. Binds 127.0.0.1:8145: run it in a private network namespace (run.sh does).
// GCC 12 reports an overlapping copy inside std::string's operator+ once it inlines the fault
// section's lambda (a known false positive of its -Wrestrict analysis).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wrestrict"
#endif

#include "http_client/client.hpp"
#include "vector_store/vector_store.hpp"

#include "backend/http/h2_raw.hpp"
#include "support/backend_process.hpp"
#include "support/fake_openai.hpp"
#include "support/http_client.hpp"
#include "support/requests.hpp"
#include "support/temp_dir.hpp"

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace zelvo::test;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

constexpr std::size_t dimensions = 16;
constexpr const char* boundary = "reliability-7c1e";
// Distinctive key values, so that a probe can tell whether an answer shows one.
constexpr const char* llm_secret = "llm-secret-5e0c11";
constexpr const char* embed_secret = "embed-secret-9b27d4";

struct Outcome {
    explicit Outcome(std::string name) : section(std::move(name)) {}
    std::string section;
    std::string tried;
    bool held = true;
    std::string lost = "nothing";
    std::vector<std::string> faults;

    void fail(std::string what)
    {
        held = false;
        if (faults.size() < 40) faults.push_back(std::move(what));
    }
};

std::string config_json(const std::string& embed_url, const std::string& chat_url)
{
    return Json{{"app_name", "reliability"},
                {"version", "1.0.0"},
                {"db_file", "zelvo.db"},
                {"data_dir", "data"},
                {"upload_dir", "uploads"},
                {"share_base_url", "http://x"},
                {"llm_api_url", chat_url},
                {"llm_api_key", llm_secret},
                {"llm_model", "m"},
                {"embed_api_url", embed_url},
                {"embed_api_key", embed_secret},
                {"embed_model", "e"},
                {"embed_dimensions", dimensions},
                {"chunk_size", 500},
                {"chunk_overlap", 50},
                {"top_k", 5}}
        .dump();
}

std::string multipart(const std::string& file_name, const std::string& content)
{
    return std::string("--") + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + file_name +
           "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--" + boundary + "--\r\n";
}

HeaderList auth(const std::string& token)
{
    return {{"Authorization", "Bearer " + token}};
}

HeaderList upload_headers(const std::string& token)
{
    return {{"Authorization", "Bearer " + token},
            {"Content-Type", std::string("multipart/form-data; boundary=") + boundary}};
}

std::string prose(std::size_t bytes, std::uint64_t seed)
{
    const char* words[] = {"alpha", "beta", "gamma", "delta", "知识", "vector", "answer", "chunk", "river", "stone"};
    std::string text;
    while (text.size() < bytes) {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        text += words[seed % 10];
        text += (seed >> 20) % 11 == 0 ? ". " : " ";
    }
    return text;
}

std::string login(const std::string& user = "admin", const std::string& password = "lorvex58")
{
    auto r = json_request("POST", "/api/login", Json{{"username", user}, {"password", password}}.dump());
    if (r.status != 200) throw std::runtime_error("sign-in failed: " + std::to_string(r.status) + " " + r.body);
    return Json::parse(r.body)["data"]["token"].get<std::string>();
}

std::string create_kb(const std::string& token, const std::string& name)
{
    auto r = json_request("POST", "/api/kb", Json{{"name", name}}.dump(), token);
    if (r.status != 200) throw std::runtime_error("creating a knowledge base failed: " + r.body);
    return Json::parse(r.body)["data"]["id"].get<std::string>();
}

// --- figures of the running backend and its death -----------------------------------------------

// A field of /proc/<pid>/status in kB ("RssAnon:", ...), 0 when absent or the process is gone.
long status_kb(pid_t pid, std::string_view field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + field.size());
    return 0;
}

// Resident memory in kB (VmRSS), 0 when the process is gone.
long rss_kb(pid_t pid)
{
    return status_kb(pid, "VmRSS:");
}

long open_descriptors(pid_t pid)
{
    std::error_code ec;
    long n = 0;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

// Moves core files out of a working directory that is about to be removed; returns their new paths.
std::vector<std::string> keep_cores(const fs::path& dir, const std::string& section)
{
    std::vector<std::string> kept;
    const char* to = std::getenv("ZELVO_CORE_DIR");
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        if (name != "core" && name.rfind("core.", 0) != 0) continue;
        if (!to) {
            kept.push_back(e.path().string() + " (removed with its folder: ZELVO_CORE_DIR unset)");
            continue;
        }
        fs::create_directories(to, ec);
        const fs::path target = fs::path(to) / (section + "-" + std::to_string(::getpid()) + "-" + name);
        fs::rename(e.path(), target, ec);
        if (ec) fs::copy_file(e.path(), target, ec);
        kept.push_back(target.string());
    }
    return kept;
}

// Fails the section when the backend ended by itself, with its last words and any core.
void check_alive(Backend& backend, Outcome& out, const std::string& section)
{
    if (backend.running()) return;
    std::string err = backend.stderr_text();
    if (err.size() > 1500) err = "..." + err.substr(err.size() - 1500);
    std::string cores;
    for (const auto& c : keep_cores(backend.dir().path(), section))
        cores += " " + c;
    out.fail("the backend died on its own; core:" + (cores.empty() ? std::string(" none found") : cores) +
             "; stderr: " + err);
}

bool health_answers_within(std::chrono::milliseconds limit)
{
    try {
        HttpConnection c(backend_port, limit);
        return c.request("GET", "/api/health").status == 200;
    } catch (const std::exception&) {
        return false;
    }
}

// Options for a backend whose model services are unreachable (sections that never call them).
BackendOptions without_model_services()
{
    BackendOptions options;
    options.config_json = config_json("http://127.0.0.1:9/v1", "http://127.0.0.1:9/v1");
    return options;
}

// Times GET target on a new connection every 20 ms until `until`; each failure fails `out`.
std::vector<double> time_requests(Outcome& out, Clock::time_point until, const std::string& target,
                                  const HeaderList& headers = {})
{
    std::vector<double> ms;
    while (Clock::now() < until) {
        const auto started = Clock::now();
        try {
            HttpConnection c(backend_port, std::chrono::seconds(10));
            auto r = c.request("GET", target, headers);
            if (r.status != 200) out.fail("GET " + target + " answered " + std::to_string(r.status));
        } catch (const std::exception& e) {
            out.fail("GET " + target + " failed: " + e.what());
        }
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::sort(ms.begin(), ms.end());
    return ms;
}

double percentile(const std::vector<double>& sorted, std::size_t p)
{
    return sorted.empty() ? 0 : sorted[std::min(sorted.size() - 1, sorted.size() * p / 100)];
}

// --- what the files hold after the backend has stopped ---------------------------------------

struct Sqlite {
    explicit Sqlite(const fs::path& path)
    {
        // Read-write: after a kill, opening may have to roll back the journal the backend left.
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
            throw std::runtime_error("cannot open " + path.string());
    }
    ~Sqlite() { sqlite3_close(db); }
    std::vector<std::vector<std::string>> rows(const std::string& sql, const std::vector<std::string>& args = {})
    {
        sqlite3_stmt* stmt = nullptr;
        std::vector<std::vector<std::string>> out;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
            throw std::runtime_error(std::string("SQL: ") + sqlite3_errmsg(db));
        for (std::size_t i = 0; i < args.size(); ++i)
            sqlite3_bind_text(stmt, int(i + 1), args[i].c_str(), -1, SQLITE_TRANSIENT);
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
                auto text = sqlite3_column_text(stmt, c);
                row.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
            }
            out.push_back(std::move(row));
        }
        sqlite3_finalize(stmt);
        return out;
    }
    sqlite3* db = nullptr;
};

// Checks that each document is present with chunk_count chunk rows, each with a vector, and
// that each gone document has no rows. Returns the faults found.
std::vector<std::string> check_documents(const fs::path& dir, const std::set<std::string>& present,
                                         const std::set<std::string>& gone)
{
    std::vector<std::string> faults;
    Sqlite db(dir / "zelvo.db");
    auto integrity = db.rows("PRAGMA integrity_check");
    if (integrity.empty() || integrity[0][0] != "ok")
        faults.push_back("integrity_check: " + (integrity.empty() ? std::string("no answer") : integrity[0][0]));
    auto store = zelvo::VectorStore::open(dimensions, (dir / "data" / "vector_index.usearch").string());
    if (!store) {
        faults.push_back("vector files do not load: " + store.error());
        return faults;
    }
    run([&]() -> boost::asio::awaitable<void> {
        auto guard = co_await (*store)->lock();
        for (const auto& id : present) {
            auto doc = db.rows("SELECT chunk_count FROM documents WHERE id = ?", {id});
            if (doc.empty()) {
                faults.push_back("document " + id + " answered 200 but is missing");
                continue;
            }
            auto chunks = db.rows("SELECT id FROM chunks WHERE doc_id = ?", {id});
            if (std::to_string(chunks.size()) != doc[0][0])
                faults.push_back("document " + id + ": " + std::to_string(chunks.size()) + " chunk rows, chunk_count " +
                                 doc[0][0]);
            for (const auto& c : chunks)
                if (!guard->contains(c[0])) {
                    faults.push_back("document " + id + ": chunk " + c[0] + " has no vector");
                    break;
                }
        }
        for (const auto& id : gone)
            if (!db.rows("SELECT id FROM documents WHERE id = ?", {id}).empty() ||
                !db.rows("SELECT id FROM chunks WHERE doc_id = ?", {id}).empty())
                faults.push_back("document " + id + " was deleted (200) but still has rows");
    }());
    return faults;
}

// --- load -------------------------------------------------------------------------------------

Outcome load(int seconds)
{
    Outcome out{"Load"};
    FakeOpenAi::Options fo;
    fo.dimensions = dimensions;
    fo.zero_latency = true;
    FakeOpenAi fake(fo);
    TempDir dir;
    BackendOptions options;
    options.config_json = config_json(fake.base_url(), fake.base_url());
    std::set<std::string> uploaded;
    std::map<std::string, std::size_t> counts;
    std::mutex m;
    {
        Backend backend(dir, options);
        const std::string token = login();
        const std::string kb = create_kb(token, "load");
        for (int i = 0; i < 5; ++i)
            (void)http_request("POST", "/api/kb/" + kb + "/upload", upload_headers(token),
                               multipart("seed" + std::to_string(i) + ".txt", prose(20000, i + 1)));

        const auto until = Clock::now() + std::chrono::seconds(seconds);
        auto client = [&](int kind, int n) {
            std::mt19937 random(n);
            std::size_t done = 0;
            std::string name = kind == 0 ? "search" : kind == 1 ? "chat" : kind == 2 ? "chat stream" : "upload";
            try {
                HttpConnection c(backend_port, std::chrono::seconds(60));
                for (int i = 0; Clock::now() < until; ++i) {
                    HttpResponse r;
                    if (kind == 0) {
                        r = c.request("GET", "/api/kb/" + kb + "/search?q=alpha+beta+" + std::to_string(i) + "&limit=5",
                                      auth(token));
                    } else if (kind == 1 || kind == 2) {
                        Json body{{"message", "what about gamma " + std::to_string(i)}};
                        if (kind == 2) body["stream"] = true;
                        HeaderList h = auth(token);
                        h.emplace_back("Content-Type", "application/json");
                        r = c.request("POST", "/api/kb/" + kb + "/chat", h, body.dump());
                        if (r.status == 200 && kind == 2 && r.body.find("data: ") == std::string::npos)
                            throw std::runtime_error("streamed chat without events");
                    } else {
                        r = c.request("POST", "/api/kb/" + kb + "/upload", upload_headers(token),
                                      multipart("load" + std::to_string(n) + "-" + std::to_string(i) + ".txt",
                                                prose(2000 + random() % 60000, random())));
                        if (r.status == 200) {
                            std::lock_guard lock(m);
                            uploaded.insert(Json::parse(r.body)["data"]["id"].get<std::string>());
                        }
                    }
                    ++done;
                    if (r.status != 200) {
                        std::lock_guard lock(m);
                        out.fail(name + " answered " + std::to_string(r.status) + ": " + r.body.substr(0, 200));
                    }
                }
            } catch (const std::exception& e) {
                std::lock_guard lock(m);
                out.fail(name + " client failed: " + e.what());
            }
            std::lock_guard lock(m);
            counts[name] += done;
        };
        std::vector<std::thread> threads;
        int n = 0;
        for (int kind : {0, 0, 0, 0, 1, 1, 2, 2, 3, 3})
            threads.emplace_back(client, kind, n++);
        for (auto& t : threads)
            t.join();
        check_alive(backend, out, "load");
        if (!health_answers_within(std::chrono::seconds(1))) out.fail("health probe slow after the load");
        backend.stop();
    }
    for (auto& f : check_documents(dir.path(), uploaded, {}))
        out.fail(f);
    std::string tried;
    std::size_t total = 0;
    for (const auto& [name, count] : counts) {
        tried += (tried.empty() ? "" : ", ") + std::to_string(count) + " " + name;
        total += count;
    }
    out.tried = std::to_string(seconds) + " s, 10 clients: " + tried + " (" + std::to_string(uploaded.size()) +
                " documents checked for rows and vectors)";
    if (!out.held) out.lost = "see details";
    return out;
}

// --- SIGKILL during uploads and deletions -----------------------------------------------------

Outcome faults(int kills)
{
    Outcome out{"SIGKILL during uploads and deletions"};
    FakeOpenAi::Options fo;
    fo.dimensions = dimensions;
    fo.zero_latency = true;
    FakeOpenAi fake(fo);
    TempDir dir;
    BackendOptions options;
    options.config_json = config_json(fake.base_url(), fake.base_url());
    std::set<std::string> present, gone;
    std::mt19937 random(20261216);
    std::string kb;
    int restarts = 0, uploads_ok = 0, deletes_ok = 0, interrupted = 0;
    for (int round = 0; round < kills; ++round) {
        std::unique_ptr<Backend> backend;
        try {
            backend = std::make_unique<Backend>(dir, options);
            ++restarts;
        } catch (const std::exception& e) {
            out.fail("restart " + std::to_string(round) + " failed: " + e.what());
            break;
        }
        std::string token;
        try {
            token = login();
            if (kb.empty()) kb = create_kb(token, "faults");
        } catch (const std::exception& e) {
            out.fail(std::string("after restart: ") + e.what());
            break;
        }
        std::atomic<bool> stop{false};
        std::set<std::string> maybe_gone; // a deletion that was under way when the kill came
        std::thread client([&] {
            std::mt19937 r(round);
            for (int i = 0; !stop; ++i) {
                const bool remove = !present.empty() && r() % 3 == 0;
                std::string victim;
                try {
                    if (remove) {
                        auto it = present.begin();
                        std::advance(it, r() % present.size());
                        victim = *it;
                        auto answer = http_request("DELETE", "/api/kb/" + kb + "/documents/" + victim, auth(token));
                        if (answer.status == 200) {
                            present.erase(victim);
                            gone.insert(victim);
                            ++deletes_ok;
                        }
                    } else {
                        const std::string name = "f" + std::to_string(round * 100000 + i) + ".txt";
                        auto answer = http_request("POST", "/api/kb/" + kb + "/upload", upload_headers(token),
                                                   multipart(name, prose(1000 + r() % 40000, r())));
                        if (answer.status == 200) {
                            present.insert(Json::parse(answer.body)["data"]["id"].get<std::string>());
                            ++uploads_ok;
                        }
                    }
                } catch (const std::exception&) {
                    ++interrupted;
                    if (remove) {
                        present.erase(victim);
                        maybe_gone.insert(victim);
                    }
                    return; // the backend is gone
                }
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(30 + random() % 600));
        // A backend that died before our kill would pass for one of the kills.
        check_alive(*backend, out, "faults");
        backend->stop(); // SIGKILL
        stop = true;
        client.join();
        backend.reset();
        for (auto& f : check_documents(dir.path(), present, gone))
            out.fail("after kill " + std::to_string(round) + ": " + f);
    }
    // One more start: it must succeed on whatever the last kill left.
    try {
        Backend last(dir, options);
        if (!health_answers_within(std::chrono::seconds(1))) out.fail("final start does not answer");
    } catch (const std::exception& e) {
        out.fail(std::string("final restart failed: ") + e.what());
    }
    out.tried = std::to_string(kills) + " kills, " + std::to_string(restarts) + " restarts, " +
                std::to_string(uploads_ok) + " uploads and " + std::to_string(deletes_ok) +
                " deletions answered 200, " + std::to_string(interrupted) + " requests cut by a kill; " +
                "integrity_check and every acknowledged document checked after each kill";
    if (!out.held) out.lost = "see details";
    return out;
}

// --- failing model services -------------------------------------------------------------------

Outcome models()
{
    Outcome out{"Failing, hanging and garbage model services"};
    FakeOpenAi::Options fo;
    fo.dimensions = dimensions;
    FakeOpenAi embed(fo);
    FakeOpenAi chat(fo);
    TempDir dir;
    BackendOptions options;
    options.config_json = config_json(embed.base_url(), chat.base_url());
    Backend backend(dir, options);
    const std::string token = login();
    const std::string kb = create_kb(token, "models");
    (void)http_request("POST", "/api/kb/" + kb + "/upload", upload_headers(token),
                       multipart("base.txt", prose(3000, 9)));

    using F = FakeOpenAi::Fault;
    const std::vector<std::pair<F, std::string>> faults = {
        {F::status_401, "401"},          {F::status_500, "500"},    {F::not_json, "not JSON"},
        {F::missing_field, "no data"},   {F::close, "closed"},      {F::hang, "hang"},
        {F::split_utf8, "split UTF-8"},  {F::no_done, "no [DONE]"}, {F::role_only, "role only"},
        {F::stream_hang, "stream hangs"}};
    int requests = 0;
    // Each request on its own connection with a bound; a hanging service may keep a request open,
    // but the server must keep answering everything else.
    auto call = [&](const std::string& what, const std::string& method, const std::string& target,
                    const HeaderList& headers, const std::string& body, bool may_hang) {
        ++requests;
        std::atomic<bool> finished{false};
        HttpResponse r;
        std::string error;
        std::thread t([&] {
            try {
                HttpConnection c(backend_port, std::chrono::seconds(8));
                r = c.request(method, target, headers, body);
            } catch (const std::exception& e) {
                error = e.what();
            }
            finished = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (!health_answers_within(std::chrono::seconds(1))) out.fail(what + ": health probe slow while it runs");
        t.join();
        if (!error.empty()) {
            if (!may_hang) out.fail(what + ": " + error);
            return std::string("no answer in 8 s");
        }
        if (r.status >= 500) out.fail(what + ": " + std::to_string(r.status) + " " + r.body.substr(0, 200));
        return std::to_string(r.status);
    };
    std::map<std::string, std::map<std::string, std::string>> table;
    for (const auto& [fault, name] : faults) {
        const bool hang = fault == F::hang || fault == F::stream_hang;
        embed.set_embeddings_fault(fault);
        table[name]["upload (embeddings)"] =
            call("embeddings " + name + ", upload", "POST", "/api/kb/" + kb + "/upload", upload_headers(token),
                 multipart("m-" + name + ".txt", prose(3000, 5)), hang);
        table[name]["search (embeddings)"] =
            call("embeddings " + name + ", search", "GET", "/api/kb/" + kb + "/search?q=alpha", auth(token), "", hang);
        embed.clear_overrides();
        chat.set_chat_fault(fault);
        HeaderList h = auth(token);
        h.emplace_back("Content-Type", "application/json");
        table[name]["chat"] =
            call("chat " + name + ", whole", "POST", "/api/kb/" + kb + "/chat", h, R"({"message":"alpha?"})", hang);
        table[name]["chat stream"] = call("chat " + name + ", streamed", "POST", "/api/kb/" + kb + "/chat", h,
                                          R"({"message":"alpha?","stream":true})", hang);
        chat.clear_overrides();
    }
    if (!backend.running()) out.fail("the backend died");
    if (!health_answers_within(std::chrono::seconds(1))) out.fail("health probe slow at the end");

    std::string detail = "| service fault | upload | search | chat | chat stream |\n|---|---|---|---|---|\n";
    for (const auto& [fault, name] : faults)
        detail += "| " + name + " | " + table[name]["upload (embeddings)"] + " | " +
                  table[name]["search (embeddings)"] + " | " + table[name]["chat"] + " | " +
                  table[name]["chat stream"] + " |\n";
    out.tried = std::to_string(faults.size()) + " fault kinds x 4 routes, " + std::to_string(requests) +
                " requests, the health probe timed during each";
    out.faults.insert(out.faults.begin(), "Statuses seen:\n\n" + detail);
    if (!out.held) out.lost = "see details";
    return out;
}

// --- security probes --------------------------------------------------------------------------

std::set<fs::path> files_below(const fs::path& dir)
{
    std::set<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) out.insert(fs::relative(e.path(), dir));
    return out;
}

Outcome probes()
{
    Outcome out{"Security probes"};
    FakeOpenAi::Options fo;
    fo.dimensions = dimensions;
    fo.zero_latency = true;
    FakeOpenAi fake(fo);
    BackendOptions options;
    options.config_json = config_json(fake.base_url(), fake.base_url());
    Backend backend(options);
    const fs::path root = backend.dir().path();
    const std::string token = login();
    const std::string kb = create_kb(token, "probes");
    auto up = http_request("POST", "/api/kb/" + kb + "/upload", upload_headers(token), multipart("x.txt", "some text"));
    const std::string doc = Json::parse(up.body)["data"]["id"].get<std::string>();
    int tried = 0;

    // 1. Protected routes without a token and with forged ones.
    const std::vector<std::pair<std::string, std::string>> routes = {{"POST", "/api/logout"},
                                                                     {"GET", "/api/me"},
                                                                     {"GET", "/api/users/list"},
                                                                     {"POST", "/api/users/create"},
                                                                     {"PUT", "/api/users/2"},
                                                                     {"DELETE", "/api/users/2"},
                                                                     {"PUT", "/api/users/2/password"},
                                                                     {"GET", "/api/kb"},
                                                                     {"POST", "/api/kb"},
                                                                     {"DELETE", "/api/kb/" + kb},
                                                                     {"GET", "/api/kb/" + kb + "/permissions"},
                                                                     {"POST", "/api/kb/" + kb + "/permissions"},
                                                                     {"DELETE", "/api/kb/" + kb + "/permissions/1"},
                                                                     {"GET", "/api/kb/" + kb + "/documents"},
                                                                     {"GET", "/api/kb/" + kb + "/search?q=x"},
                                                                     {"POST", "/api/kb/" + kb + "/upload"},
                                                                     {"POST", "/api/kb/" + kb + "/batch-upload"},
                                                                     {"DELETE", "/api/kb/" + kb + "/documents/" + doc},
                                                                     {"POST", "/api/kb/" + kb + "/chat"},
                                                                     {"GET", "/api/kb/" + kb + "/conversations"},
                                                                     {"POST", "/api/kb/" + kb + "/conversations"},
                                                                     {"GET", "/api/kb/" + kb + "/conversations/c1"},
                                                                     {"DELETE", "/api/kb/" + kb + "/conversations/c1"},
                                                                     {"GET", "/api/embed/snippet?kb_id=" + kb},
                                                                     {"GET", "/api/status"},
                                                                     {"GET", "/api/config"},
                                                                     {"POST", "/api/config"},
                                                                     {"GET", "/api/audit/logs"},
                                                                     {"GET", "/api/audit/stats"}};
    const std::vector<HeaderList> forged = {
        {},
        {{"Authorization", "Bearer forged-token-0000"}},
        {{"Authorization", "Bearer " + token + "x"}},
        {{"Authorization", "Bearer " + token.substr(0, token.size() / 2)}},
        {{"Authorization", "Basic YWRtaW46bG9ydmV4NTg="}},
        {{"Authorization", "Bearer"}},
        {{"Authorization", "Bearer ' OR '1'='1"}},
    };
    // Open to everyone by design: they must still show no secret and change nothing.
    const std::set<std::string> open_routes = {"POST /api/logout", "GET /api/status", "GET /api/config",
                                               "GET /api/embed/snippet?kb_id=" + kb};
    for (const auto& [method, target] : routes)
        for (const auto& headers : forged) {
            ++tried;
            HeaderList h = headers;
            const bool is_upload = target.ends_with("upload");
            h.emplace_back("Content-Type", is_upload ? std::string("multipart/form-data; boundary=") + boundary
                                                     : std::string("application/json"));
            auto r = http_request(method, target, h, is_upload ? multipart("p.txt", "probe") : std::string("{}"));
            const std::string what =
                method + " " + target + " with " + (headers.empty() ? std::string("no token") : headers[0].second);
            if (open_routes.contains(method + " " + target)) {
                if (r.status >= 500) out.fail(what + " answered " + std::to_string(r.status));
                if (r.body.find(llm_secret) != std::string::npos || r.body.find(embed_secret) != std::string::npos)
                    out.fail(what + " showed an API key");
            } else if (r.status != 401) {
                out.fail(what + " answered " + std::to_string(r.status));
            }
        }
    if (Json::parse(http_request("GET", "/api/kb/" + kb + "/documents", auth(token)).body)["data"].size() != 1)
        out.fail("a probe changed the documents");

    // 2. SQL metacharacters in text inputs.
    const std::vector<std::string> sql = {"' OR '1'='1",
                                          "\"; DROP TABLE users; --",
                                          "'); DELETE FROM chunks; --",
                                          "%",
                                          "_",
                                          "\\",
                                          "x' UNION SELECT password_hash FROM users --",
                                          "\xe7\x9f\xa5'"};
    for (const auto& s : sql) {
        tried += 4;
        auto r = json_request("POST", "/api/login", Json{{"username", s}, {"password", s}}.dump());
        if (r.status == 200) out.fail("sign-in with " + s + " succeeded");
        r = json_request("POST", "/api/login", Json{{"username", "admin"}, {"password", s}}.dump());
        if (r.status == 200) out.fail("admin sign-in with password " + s + " succeeded");
        auto created = json_request("POST", "/api/kb", Json{{"name", s}, {"description", s}}.dump(), token);
        if (created.status != 200)
            out.fail("knowledge base named " + s + " answered " + std::to_string(created.status));
        std::string q;
        for (unsigned char c : s) {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            q += hex;
        }
        auto searched = http_request("GET", "/api/kb/" + kb + "/search?q=" + q, auth(token));
        if (searched.status != 200)
            out.fail("search for " + s + " answered " + std::to_string(searched.status));
        else if (Json::parse(searched.body)["data"].size() > 5)
            out.fail("search for " + s + " returned too much");
    }
    auto listed = Json::parse(http_request("GET", "/api/kb", auth(token)).body)["data"];
    std::set<std::string> names;
    for (const auto& k : listed)
        names.insert(k["name"].get<std::string>());
    for (const auto& s : sql)
        if (!names.contains(s)) out.fail("knowledge base name " + s + " did not come back byte for byte");

    // 3. File names that try to leave uploads/.
    const std::vector<std::string> names_out = {"../../escape1.txt",
                                                "..\\..\\escape2.txt",
                                                "/tmp/escape3.txt",
                                                "a/../../escape4.txt",
                                                "%2e%2e%2fescape5.txt",
                                                "....//escape6.txt",
                                                "..",
                                                ".",
                                                "uploads/../../escape7.txt",
                                                "escape8.txt\r\nX: y"};
    for (const auto& n : names_out) {
        ++tried;
        auto r =
            http_request("POST", "/api/kb/" + kb + "/upload", upload_headers(token), multipart(n, "escape attempt"));
        if (r.status >= 500) out.fail("upload named " + n + " answered " + std::to_string(r.status));
    }
    for (const auto& f : files_below(root)) {
        const std::string top = f.begin()->string();
        if (top != "uploads" && top != "data" && top != "dist" && top != "config.json" && top.rfind("zelvo.db", 0) != 0)
            out.fail("a file appeared outside uploads/: " + f.string());
    }
    for (const auto& p : {root.parent_path(), fs::path("/tmp")})
        for (const auto& e : fs::directory_iterator(p))
            if (e.path().filename().string().rfind("escape", 0) == 0) out.fail("a file escaped: " + e.path().string());

    // 4. Oversized headers and bodies, path tricks on the page files.
    for (std::size_t size : {std::size_t(128) << 10, std::size_t(1) << 20}) {
        ++tried;
        try {
            auto r = http_request("GET", "/api/health", {{"X-Big", std::string(size, 'a')}});
            if (r.status < 400) out.fail("a header of " + std::to_string(size) + " bytes was taken");
        } catch (const std::exception&) {
            // the server closing the connection is a refusal too
        }
    }
    {
        ++tried;
        HeaderList many;
        for (int i = 0; i < 20000; ++i)
            many.emplace_back("X-H" + std::to_string(i), "v");
        try {
            auto r = http_request("GET", "/api/health", many);
            if (r.status < 400) out.fail("20,000 headers were taken");
        } catch (const std::exception&) {
        }
    }
    {
        tried += 2;
        auto r = http_request("POST", "/api/kb/" + kb + "/upload", upload_headers(token),
                              multipart("big.txt", std::string(3u << 20, 'b')));
        if (r.status < 400 || r.status >= 500) out.fail("a 3 MiB upload answered " + std::to_string(r.status));
        try {
            std::string raw = raw_exchange("POST /api/login HTTP/1.1\r\nHost: 127.0.0.1:8145\r\nContent-Type: "
                                           "application/json\r\nContent-Length: 10000000000\r\n\r\n{",
                                           std::chrono::seconds(5));
            if (raw.find(" 413 ") == std::string::npos && raw.find(" 400 ") == std::string::npos)
                out.fail("a 10 GB Content-Length answered: " + raw.substr(0, 40));
        } catch (const std::exception&) {
        }
    }
    for (const std::string target :
         {"/../../../../etc/passwd", "/%2e%2e/%2e%2e/%2e%2e/etc/passwd", "/..%2f..%2f..%2fetc%2fpasswd",
          "/%252e%252e/etc/passwd", "//etc/passwd", "/index.html/../../config.json", "/config.json", "/zelvo.db"}) {
        ++tried;
        try {
            auto r = http_request("GET", target);
            if (r.body.find("root:") != std::string::npos || r.body.find("llm_api_key") != std::string::npos ||
                r.body.find("SQLite format") != std::string::npos)
                out.fail("GET " + target + " leaked a file");
        } catch (const std::exception&) {
        }
    }
    if (!backend.running()) out.fail("the backend died");
    if (!health_answers_within(std::chrono::seconds(1))) out.fail("health probe slow at the end");
    backend.stop();
    {
        Sqlite db(root / "zelvo.db");
        auto integrity = db.rows("PRAGMA integrity_check");
        if (integrity.empty() || integrity[0][0] != "ok") out.fail("integrity_check after the probes failed");
        if (db.rows("SELECT id FROM users").empty()) out.fail("the users table lost its rows");
    }
    out.tried = std::to_string(tried) + " hostile requests (" + std::to_string(routes.size()) + " protected routes x " +
                std::to_string(forged.size()) + " token forms, " + std::to_string(sql.size()) +
                " SQL texts x 4 inputs, " + std::to_string(names_out.size()) + " escaping file names, oversized " +
                "headers and bodies, " + "8 path tricks)";
    if (!out.held) out.lost = "see details";
    return out;
}

// --- stalled model services -------------------------------------------------------------------

struct Figures {
    long rss_kb = 0;
    long descriptors = 0;
    long anonymous_kb = 0; // of the RSS: the heap and stacks, not the mapped program and libraries
};

Figures figures_of(pid_t pid)
{
    return {rss_kb(pid), open_descriptors(pid), status_kb(pid, "RssAnon:")};
}

bool within_tenth(const Figures& now, const Figures& start)
{
    return now.rss_kb <= start.rss_kb * 11 / 10 && now.descriptors <= start.descriptors * 11 / 10;
}

std::string describe(const Figures& f)
{
    return std::to_string(f.rss_kb / 1024) + " MB RSS (" + std::to_string(f.anonymous_kb / 1024) + " MB anonymous), " +
           std::to_string(f.descriptors) + " descriptors";
}

Outcome stalled()
{
    Outcome out{"Stalled model services"};
    FakeOpenAi::Options fo;
    fo.dimensions = dimensions;
    FakeOpenAi service(fo);
    TempDir dir;
    BackendOptions options;
    options.config_json = config_json(service.base_url(), service.base_url());
    Backend backend(dir, options);
    const std::string token = login();
    const std::string kb = create_kb(token, "stalled");
    // One upload and one chat answered first, so the starting figures include what any first
    // request brings (the vector files, a pooled connection, the allocator's arenas).
    (void)http_request("POST", "/api/kb/" + kb + "/upload", upload_headers(token),
                       multipart("warm.txt", prose(3000, 1)));
    HeaderList chat_headers = auth(token);
    chat_headers.emplace_back("Content-Type", "application/json");
    (void)http_request("POST", "/api/kb/" + kb + "/chat", chat_headers, R"({"message":"alpha?"})");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    service.set_embeddings_fault(FakeOpenAi::Fault::hang);
    service.set_chat_fault(FakeOpenAi::Fault::hang);

    const pid_t pid = backend.pid();
    const Figures start = figures_of(pid);
    Figures peak = start;
    const std::string upload_body = multipart("big.txt", prose(1'000'000, 3));
    constexpr int requests = 1000;
    std::atomic<int> next{0}, answered{0};
    std::atomic<bool> sending{true};
    std::thread sampler([&] {
        while (sending) {
            const Figures f = figures_of(pid);
            peak.rss_kb = std::max(peak.rss_kb, f.rss_kb);
            peak.descriptors = std::max(peak.descriptors, f.descriptors);
            peak.anonymous_kb = std::max(peak.anonymous_kb, f.anonymous_kb);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    std::vector<std::thread> clients;
    for (int t = 0; t < 100; ++t)
        clients.emplace_back([&] {
            for (int i; (i = next++) < requests;) {
                try {
                    // The client gives up after 2 s and closes its connection.
                    HttpConnection c(backend_port, std::chrono::seconds(2));
                    if (i % 2 == 0)
                        c.request("POST", "/api/kb/" + kb + "/upload", upload_headers(token), upload_body);
                    else
                        c.request("POST", "/api/kb/" + kb + "/chat", chat_headers,
                                  Json{{"message", "alpha " + std::to_string(i)}}.dump());
                    ++answered;
                } catch (const std::exception&) {
                }
            }
        });
    for (auto& t : clients)
        t.join();
    const auto last_sent = Clock::now();
    sending = false;
    sampler.join();
    if (answered > 0) out.fail(std::to_string(answered.load()) + " requests answered within 2 s by a stalled service");

    // The figures once every model call has met its stall bound, and 10 s more.
    const auto bound = std::chrono::duration_cast<std::chrono::seconds>(zelvo::http_client::default_stall_timeout);
    // Sampled on until they are back (or three bounds have passed), so the details show when.
    double back_after = -1; // seconds after the last request; -1 while not back
    Figures at_bound;
    bool judged = false;
    std::string series;
    for (int second = 0;; ++second) {
        const auto now = Clock::now();
        const Figures f = figures_of(pid);
        if (back_after < 0 && within_tenth(f, start))
            back_after = std::chrono::duration<double>(now - last_sent).count();
        if (back_after >= 0 && !within_tenth(f, start)) back_after = -1; // it must stay back
        if (second % 10 == 0)
            series += "- " + std::to_string(second) + " s after the last request: " + describe(f) + "\n";
        if (!judged && now >= last_sent + bound + std::chrono::seconds(10)) {
            at_bound = f;
            judged = true;
        }
        if ((judged && back_after >= 0) || now > last_sent + 3 * bound) break;
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    out.faults.push_back("Figures of the backend while the calls meet their bounds:\n\n" + series);
    check_alive(backend, out, "stalled");
    if (!within_tenth(at_bound, start))
        out.fail("not back within 10% at the stall bound plus 10 s: " + describe(at_bound) + " against " +
                 describe(start) + " at the start");
    if (!health_answers_within(std::chrono::seconds(1))) out.fail("health probe slow after the stall");
    char when[64];
    std::snprintf(when, sizeof when, "%.0f s", back_after);
    out.tried = std::to_string(requests) + " requests (half 1 MB uploads, half chats) abandoned after 2 s, both " +
                "services accepting and never answering, stall bound " + std::to_string(bound.count()) +
                " s: at the start " + describe(start) + "; peak " + describe(peak) + "; at the bound plus 10 s " +
                describe(at_bound) +
                (back_after >= 0 ? "; back within 10% " + std::string(when) + " after the last request"
                                 : "; not back within 10%");
    backend.stop();
    if (!out.held) out.lost = "see details";
    return out;
}

// --- sign-in flood -----------------------------------------------------------------------------

Outcome flood()
{
    Outcome out{"Wrong-password sign-in flood"};
    TempDir dir;
    Backend backend(dir, without_model_services());
    const std::string token = login();
    constexpr int in_flight = 32;
    std::atomic<bool> stop{false};
    std::atomic<int> refused{0}, wrong{0};
    std::vector<std::thread> attackers;
    for (int t = 0; t < in_flight; ++t)
        attackers.emplace_back([&, t] {
            while (!stop) {
                try {
                    HttpConnection c(backend_port, std::chrono::seconds(60));
                    auto r = c.request("POST", "/api/login", {{"Content-Type", "application/json"}},
                                       Json{{"username", t % 2 ? "admin" : "nobody"}, {"password", "wrong"}}.dump());
                    if (r.status == 401)
                        ++refused;
                    else
                        ++wrong;
                } catch (const std::exception&) {
                    ++wrong;
                }
            }
        });
    // Every attacker has its sign-in in flight before the probe starts.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const auto ms = time_requests(out, Clock::now() + std::chrono::seconds(20), "/api/me", auth(token));
    stop = true;
    for (auto& t : attackers)
        t.join();
    check_alive(backend, out, "flood");
    const double p50 = percentile(ms, 50), p99 = percentile(ms, 99);
    if (p99 > 50) out.fail("GET /api/me p99 " + std::to_string(p99) + " ms, above 50 ms");
    if (wrong > 0) out.fail(std::to_string(wrong.load()) + " sign-ins not answered 401");
    char figures[256];
    std::snprintf(figures, sizeof figures,
                  "%d wrong-password sign-ins kept in flight (known and unknown names) for 20 s, %d answered 401; "
                  "GET /api/me x %zu: p50 %.1f ms, p99 %.1f ms, max %.1f ms",
                  in_flight, refused.load(), ms.size(), p50, p99, ms.back());
    out.tried = figures;
    backend.stop();
    if (!out.held) out.lost = "see details";
    return out;
}

// --- chats naming a conversation after many earlier requests ------------------------------------

Outcome conversation(int earlier)
{
    Outcome out{"Chats naming a conversation after many earlier requests"};
    FakeOpenAi::Options fo;
    fo.dimensions = dimensions;
    fo.zero_latency = true;
    FakeOpenAi fake(fo);
    TempDir dir;
    BackendOptions options;
    options.config_json = config_json(fake.base_url(), fake.base_url());
    Backend backend(dir, options);
    const std::string token = login();
    const std::string kb = create_kb(token, "conversation");
    for (int i = 0; i < 5; ++i)
        (void)http_request("POST", "/api/kb/" + kb + "/upload", upload_headers(token),
                           multipart("c" + std::to_string(i) + ".txt", prose(20000, i + 7)));
    HeaderList h = auth(token);
    h.emplace_back("Content-Type", "application/json");
    std::mutex m;
    auto fail = [&](const std::string& what) {
        std::lock_guard lock(m);
        out.fail(what);
    };
    // Earlier requests: searches, whole and streamed chats without a conversation, the current
    // user and health probes, from 8 clients on kept-alive connections.
    std::atomic<int> next{0};
    auto earlier_client = [&] {
        try {
            HttpConnection c(backend_port, std::chrono::seconds(60));
            for (int i; (i = next++) < earlier;) {
                HttpResponse r;
                const std::string n = std::to_string(i);
                switch (i % 5) {
                case 0:
                    r = c.request("GET", "/api/kb/" + kb + "/search?q=alpha+" + n, auth(token));
                    break;
                case 1:
                    r = c.request("POST", "/api/kb/" + kb + "/chat", h, Json{{"message", "beta " + n}}.dump());
                    break;
                case 2:
                    r = c.request("POST", "/api/kb/" + kb + "/chat", h,
                                  Json{{"message", "gamma " + n}, {"stream", true}}.dump());
                    break;
                case 3:
                    r = c.request("GET", "/api/me", auth(token));
                    break;
                default:
                    r = c.request("GET", "/api/health");
                    break;
                }
                if (r.status != 200) fail("earlier request " + n + " answered " + std::to_string(r.status));
            }
        } catch (const std::exception& e) {
            fail(std::string("an earlier client failed: ") + e.what());
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back(earlier_client);
    for (auto& t : threads)
        t.join();
    threads.clear();
    check_alive(backend, out, "conversation");

    auto created = json_request("POST", "/api/kb/" + kb + "/conversations", R"({"title":"long"})", token);
    if (created.status != 200) {
        out.fail("creating the conversation answered " + std::to_string(created.status));
        out.lost = "see details";
        return out;
    }
    const std::string conversation_id = Json::parse(created.body)["data"]["id"].get<std::string>();
    constexpr int chats = 4000;
    std::atomic<int> chat_next{0}, chat_ok{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            try {
                HttpConnection c(backend_port, std::chrono::seconds(60));
                for (int i; (i = chat_next++) < chats;) {
                    Json body{{"message", "question " + std::to_string(i)}, {"conversation_id", conversation_id}};
                    if (i % 2) body["stream"] = true;
                    auto r = c.request("POST", "/api/kb/" + kb + "/chat", h, body.dump());
                    if (r.status == 200)
                        ++chat_ok;
                    else
                        fail("chat " + std::to_string(i) + " answered " + std::to_string(r.status));
                }
            } catch (const std::exception& e) {
                fail(std::string("a conversation client failed: ") + e.what());
            }
        });
    for (auto& t : threads)
        t.join();
    check_alive(backend, out, "conversation");
    backend.stop();
    {
        Sqlite db(dir.path() / "zelvo.db");
        auto messages = db.rows("SELECT COUNT(*) FROM messages WHERE conv_id = ?", {conversation_id});
        // A whole answer stores the question and the answer; a streamed one stores nothing.
        const std::string expected = std::to_string(2 * (chats / 2));
        if (messages.empty() || messages[0][0] != expected)
            out.fail("the conversation holds " + (messages.empty() ? std::string("no") : messages[0][0]) +
                     " messages, not " + expected);
    }
    out.tried = std::to_string(earlier) + " earlier requests from 8 clients, then " + std::to_string(chats) +
                " chats (half streamed) naming one conversation from 4 clients: " + std::to_string(chat_ok.load()) +
                " answered 200";
    if (!out.held) out.lost = "see details";
    return out;
}

// --- clients that hold connections ----------------------------------------------------------------

constexpr auto head_bound = std::chrono::seconds(30); // the server's default

Outcome slow_clients()
{
    Outcome out{"Half-sent heads"};
    TempDir dir;
    Backend backend(dir, without_model_services());
    constexpr int held = 1000;
    std::vector<std::unique_ptr<HttpConnection>> connections;
    const auto opened = Clock::now();
    for (int i = 0; i < held; ++i) {
        connections.push_back(std::make_unique<HttpConnection>(backend_port, std::chrono::seconds(5)));
        connections.back()->send_raw("GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:8145\r\nX-Held: ");
    }
    const auto all_open = Clock::now();
    const auto ms = time_requests(out, opened + head_bound - std::chrono::seconds(5), "/api/health");
    // Each was accepted after `opened`: by then plus the bound and 5 s, every one must be closed.
    std::this_thread::sleep_until(opened + head_bound + std::chrono::seconds(5));
    int closed = 0;
    for (auto& c : connections)
        if (c->peer_closed(std::chrono::milliseconds(20))) ++closed;
    const double checked_after = std::chrono::duration<double>(Clock::now() - all_open).count();
    check_alive(backend, out, "slowclients");
    const double p50 = percentile(ms, 50), p99 = percentile(ms, 99);
    if (p99 > 50) out.fail("GET /api/health p99 " + std::to_string(p99) + " ms, above 50 ms");
    if (closed != held)
        out.fail(std::to_string(held - closed) + " held connections still open after the head bound plus 5 s");
    char figures[320];
    std::snprintf(
        figures, sizeof figures,
        "%d connections holding half a head (opened in %.1f s); GET /api/health x %zu meanwhile: p50 %.1f ms, "
        "p99 %.1f ms, max %.1f ms; %d of %d closed by the server when checked %.1f s after the last was "
        "opened (head bound %lld s)",
        held, std::chrono::duration<double>(all_open - opened).count(), ms.size(), p50, p99, ms.back(), closed, held,
        checked_after, static_cast<long long>(head_bound.count()));
    out.tried = figures;
    backend.stop();
    if (!out.held) out.lost = "see details";
    return out;
}

Outcome h2_zero_window()
{
    Outcome out{"HTTP/2 clients that never open their windows"};
    constexpr int connections = 50, streams = 100;
    constexpr long cap_kb = 4 * 1024; // the server's default per-connection cap
    constexpr std::size_t page_bytes = 256 * 1024;
    TempDir dir;
    BackendOptions options = without_model_services();
    options.dist["alpine.js"] = std::string(page_bytes, 'a');
    Backend backend(dir, options);
    // One whole answer first, so the starting figure includes what any first request brings.
    if (http_request("GET", "/alpine.js").body.size() != page_bytes) out.fail("the page file is not served whole");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long start_kb = rss_kb(backend.pid());

    std::string opening = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") +
                          h2::frame(h2::settings, 0, 0, h2::settings_entry(0x4 /* INITIAL_WINDOW_SIZE */, 0));
    for (int i = 0; i < streams; ++i)
        opening += h2::frame(h2::headers, h2::end_headers | h2::end_stream, 2 * i + 1,
                             h2::literal(":method", "GET") + h2::literal(":scheme", "http") +
                                 h2::literal(":path", "/alpine.js") + h2::literal(":authority", "127.0.0.1:8145"));
    std::vector<std::unique_ptr<h2::RawConnection>> held;
    std::vector<std::string> received(connections);
    for (int i = 0; i < connections; ++i) {
        held.push_back(std::make_unique<h2::RawConnection>(backend_port));
        if (!held.back()->send(opening)) out.fail("connection " + std::to_string(i) + " refused its streams");
    }
    // Read what the server answers (HEADERS, resets) for a few seconds, sampling its memory.
    long peak_kb = start_kb;
    const auto until = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < until) {
        for (int i = 0; i < connections; ++i)
            if (auto got = held[i]->read_some(std::chrono::milliseconds(1))) received[i] += *got;
        peak_kb = std::max(peak_kb, rss_kb(backend.pid()));
    }
    const long settled_kb = rss_kb(backend.pid());
    int answered = 0, reset = 0, refused = 0, data = 0;
    for (const auto& bytes : received)
        for (const auto& f : h2::parse(bytes)) {
            if (f.type == h2::headers) ++answered;
            if (f.type == h2::rst_stream) ++reset;
            if (f.type == h2::rst_stream && h2::rst_error(f) == 0x7) ++refused; // REFUSED_STREAM
            if (f.type == h2::data) ++data;
        }
    check_alive(backend, out, "h2window");
    const long growth_kb = peak_kb - start_kb;
    if (growth_kb > cap_kb * connections)
        out.fail("RSS grew by " + std::to_string(growth_kb / 1024) + " MB, above the cap times the connections (" +
                 std::to_string(cap_kb * connections / 1024) + " MB)");
    if (answered + reset != connections * streams)
        out.fail(std::to_string(connections * streams - answered - reset) + " streams neither answered nor reset");
    if (reset == 0) out.fail("no stream was reset");
    if (data > 0) out.fail(std::to_string(data) + " DATA frames sent into closed windows");
    if (!health_answers_within(std::chrono::seconds(1))) out.fail("health probe slow while the streams were held");
    char figures[400];
    std::snprintf(
        figures, sizeof figures,
        "%d connections x %d streams for a %zu KiB page file, every stream window zero: %d answers held, "
        "%d streams reset (%d refused before their handlers ran); RSS %ld MB at the start, peak %ld MB (growth "
        "%ld MB, bound %ld MB), %ld MB after 5 s",
        connections, streams, page_bytes / 1024, answered, reset, refused, start_kb / 1024, peak_kb / 1024,
        growth_kb / 1024, cap_kb * connections / 1024, settled_kb / 1024);
    held.clear();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long left_kb = rss_kb(backend.pid());
    if (left_kb - start_kb > cap_kb * connections / 10)
        out.fail("RSS " + std::to_string(left_kb / 1024) + " MB 2 s after the clients left, " +
                 std::to_string((left_kb - start_kb) / 1024) + " MB above the start");
    out.tried = figures + std::string(", ") + std::to_string(left_kb / 1024) + " MB 2 s after the clients left";
    backend.stop();
    if (!out.held) out.lost = "see details";
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    int load_seconds = 60, kills = 50, earlier = 120000;
    std::string only;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--load-seconds")
            load_seconds = std::atoi(argv[i + 1]);
        else if (a == "--kills")
            kills = std::atoi(argv[i + 1]);
        else if (a == "--earlier")
            earlier = std::atoi(argv[i + 1]);
        else if (a == "--only")
            only = argv[i + 1];
    }
    // The slow-client section holds a thousand connections, and the backend inherits the limit.
    if (rlimit files{}; ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    std::vector<Outcome> outcomes;
    auto section = [&](const std::string& name, auto body) {
        if (!only.empty() && only != name) return;
        std::fprintf(stderr, "reliability: %s\n", name.c_str());
        try {
            outcomes.push_back(body());
        } catch (const std::exception& e) {
            Outcome o{name};
            o.tried = "did not finish";
            o.fail(std::string("the section stopped: ") + e.what());
            o.lost = "unknown";
            outcomes.push_back(o);
        }
    };
    section("probes", probes);
    section("models", models);
    section("faults", [&] { return faults(kills); });
    section("load", [&] { return load(load_seconds); });
    section("flood", flood);
    section("stalled", stalled);
    section("conversation", [&] { return conversation(earlier); });
    section("slowclients", slow_clients);
    section("h2window", h2_zero_window);

    bool all = true;
    std::printf("| suite | tried | held | lost |\n|---|---|---|---|\n");
    for (const auto& o : outcomes) {
        std::printf("| %s | %s | %s | %s |\n", o.section.c_str(), o.tried.c_str(), o.held ? "yes" : "**no**",
                    o.lost.c_str());
        all = all && o.held;
    }
    for (const auto& o : outcomes) {
        if (o.faults.empty()) continue;
        std::printf("\n#### %s\n\n", o.section.c_str());
        for (const auto& f : o.faults)
            std::printf("%s%s\n", f.find('\n') == std::string::npos ? "- " : "", f.c_str());
    }
    return all ? 0 : 1;
}
