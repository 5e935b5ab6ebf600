// Sign-in, sign-out and the bearer-token check through the real backend: the login body's forms
// and rejections, every "Authorization" variant, several tokens per user, tokens that outlive
// neither their logout, their account nor a restart, and failed sign-ins that all take as long.
#include "api/accounts_fixture.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <regex>

namespace zelvo::test {
namespace {

using nlohmann::json;

class AccountsAuth : public AccountsApi {};

TEST_F(AccountsAuth, LoginAnswersANewTokenAndTheUserObject)
{
    auto answer = post_json("/api/login", R"({"username":"admin","password":"lorvex58"})");
    ASSERT_EQ(answer.status, 200u) << answer.body;
    auto data = answer.json().at("data");
    const std::string token = data.at("token");
    EXPECT_TRUE(
        std::regex_match(token, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << token;
    // Exactly these keys, in this order: never the hash or the creation time.
    EXPECT_EQ(data.at("user").dump(), R"({"id":1,"role":"admin","username":"admin"})");
    EXPECT_EQ(answer.json().at("code"), 0);

    auto me = get("/api/me", token);
    EXPECT_EQ(me.status, 200u);
    EXPECT_EQ(me.body, R"({"code":0,"data":{"id":1,"role":"admin","username":"admin"}})");
}

struct LoginCase {
    const char* label;
    const char* content_type;
    const char* body;
    unsigned status;
    const char* body_prefix; // the whole body must be empty when null
};

TEST_F(AccountsAuth, LoginBodiesAndTheirAnswers)
{
    const char* json_type = "application/json";
    const std::vector<LoginCase> cases = {
        {"extra key ignored", json_type, R"({"username":"admin","password":"lorvex58","remember":[1]})", 200, "{"},
        {"array form", json_type, R"(["admin","lorvex58"])", 200, "{"},
        {"wrong password", json_type, R"({"username":"admin","password":"lorvex59"})", 401, nullptr},
        {"unknown user", json_type, R"({"username":"nobody","password":"lorvex58"})", 401, nullptr},
        {"name compared with its case", json_type, R"({"username":"Admin","password":"lorvex58"})", 401, nullptr},
        {"password cut at a NUL byte", json_type, R"({"username":"admin","password":"lorvex58\u0000x"})", 401, nullptr},
        {"password prefix", json_type, R"({"username":"admin","password":"lorvex5"})", 401, nullptr},
        {"username only", json_type, R"({"username":"admin"})", 422,
         "Failed to deserialize the JSON body into the target type: "},
        {"key given twice", json_type, R"({"username":"admin","username":"admin","password":"lorvex58"})", 422,
         "Failed to deserialize the JSON body into the target type: "},
        {"password not a string", json_type, R"({"username":"admin","password":58})", 422,
         "Failed to deserialize the JSON body into the target type: "},
        {"array of one", json_type, R"(["admin"])", 422, "Failed to deserialize the JSON body into the target type: "},
        {"a string", json_type, R"("admin")", 422, "Failed to deserialize the JSON body into the target type: "},
        {"array of three", json_type, R"(["admin","lorvex58","x"])", 400, "Failed to parse the request body as JSON: "},
        {"not JSON", json_type, R"({"username":)", 400, "Failed to parse the request body as JSON: "},
        {"plain text", "text/plain", R"({"username":"admin","password":"lorvex58"})", 415,
         "Expected request with `Content-Type: application/json`"},
    };
    for (const auto& c : cases) {
        auto answer = send("POST", "/api/login", {{"Content-Type", c.content_type}}, c.body);
        EXPECT_EQ(answer.status, c.status) << c.label << ": " << answer.body;
        if (c.body_prefix) {
            EXPECT_TRUE(answer.body.starts_with(c.body_prefix)) << c.label << ": " << answer.body;
        } else {
            EXPECT_EQ(answer.body, "") << c.label;
        }
    }
}

TEST_F(AccountsAuth, AuthorizationHeaderVariants)
{
    const std::string token = login("admin", "lorvex58");
    struct Case {
        const char* label;
        std::vector<std::pair<std::string, std::string>> headers;
        unsigned status;
    };
    const std::vector<Case> cases = {
        {"exact", {{"Authorization", "Bearer " + token}}, 200},
        {"header name in any case", {{"aUTHORIZATION", "Bearer " + token}}, 200},
        {"no header", {}, 401},
        {"lower-case scheme", {{"Authorization", "bearer " + token}}, 401},
        {"upper-case scheme", {{"Authorization", "BEARER " + token}}, 401},
        {"two blanks", {{"Authorization", "Bearer  " + token}}, 401},
        {"tab after the scheme", {{"Authorization", "Bearer\t" + token}}, 401},
        {"nothing after the prefix", {{"Authorization", "Bearer "}}, 401},
        {"scheme alone", {{"Authorization", "Bearer"}}, 401},
        {"token without scheme", {{"Authorization", token}}, 401},
        {"other scheme", {{"Authorization", "Basic YWRtaW46bG9ydmV4NTg="}}, 401},
        {"byte above 0x7E", {{"Authorization", "Bearer " + token + "\xe9"}}, 401},
        {"token with a character more", {{"Authorization", "Bearer " + token + "0"}}, 401},
        {"upper-case token", {{"Authorization", "Bearer " + upper(token)}}, 401},
        {"first header wins", {{"Authorization", "Bearer nope"}, {"Authorization", "Bearer " + token}}, 401},
    };
    for (const auto& c : cases) {
        auto answer = send("GET", "/api/me", c.headers, "");
        EXPECT_EQ(answer.status, c.status) << c.label;
        if (c.status != 200) {
            EXPECT_EQ(answer.body, "") << c.label;
        }
    }
}

TEST_F(AccountsAuth, EachLoginHasItsOwnTokenAndLogoutForgetsOnlyOne)
{
    const std::string first = login("admin", "lorvex58");
    const std::string second = login("admin", "lorvex58");
    EXPECT_NE(first, second);
    EXPECT_EQ(get("/api/me", first).status, 200u);
    EXPECT_EQ(get("/api/me", second).status, 200u);

    auto out = send("POST", "/api/logout", {{"Authorization", "Bearer " + first}}, "");
    EXPECT_EQ(out.status, 200u);
    EXPECT_EQ(out.body, R"({"code":0,"message":"Logged out"})");
    EXPECT_EQ(get("/api/me", first).status, 401u);
    EXPECT_EQ(get("/api/me", second).status, 200u);

    // Logging out again, without a header or with a malformed one is no error and changes nothing.
    for (auto headers : std::vector<std::vector<std::pair<std::string, std::string>>>{
             {{"Authorization", "Bearer " + first}}, {}, {{"Authorization", "bearer " + second}}}) {
        auto again = send("POST", "/api/logout", headers, "");
        EXPECT_EQ(again.status, 200u);
        EXPECT_EQ(again.body, R"({"code":0,"message":"Logged out"})");
    }
    EXPECT_EQ(get("/api/me", second).status, 200u);
}

TEST_F(AccountsAuth, ATokenDoesNotOutliveItsAccountOrARestart)
{
    const std::string admin = login("admin", "lorvex58");
    auto created = post_json("/api/users/create", R"({"username":"carol","password":"pw"})", admin);
    ASSERT_EQ(created.status, 200u);
    const std::int64_t carol_id = created.json().at("data").at("id");
    const std::string carol = login("carol", "pw");
    EXPECT_EQ(get("/api/me", carol).json().at("data").at("username"), "carol");

    EXPECT_EQ(send_json("DELETE", "/api/users/" + std::to_string(carol_id), "", admin).status, 200u);
    EXPECT_EQ(get("/api/me", carol).status, 401u);
    EXPECT_EQ(get("/api/kb", carol).status, 401u);

    restart();
    EXPECT_EQ(get("/api/me", admin).status, 401u);
    EXPECT_EQ(get("/api/me", login("admin", "lorvex58")).status, 200u);
}

TEST_F(AccountsAuth, EveryFailedSignInTakesAsLongAsAWrongPassword)
{
    // Were an unknown name answered without a bcrypt check, its answer would come in a few
    // milliseconds instead of a quarter of a second, and user names could be probed by timing.
    db().exec("INSERT INTO users (username, password_hash, role) VALUES ('mallory', 'not a bcrypt hash', 'user')");
    struct Road {
        const char* label;
        const char* body;
        std::vector<double> ms;
    };
    Road roads[] = {
        {"wrong password", R"({"username":"admin","password":"lorvex59"})", {}},
        {"unknown name", R"({"username":"nobody","password":"lorvex59"})", {}},
        {"stored text no bcrypt hash", R"({"username":"mallory","password":"lorvex59"})", {}},
    };
    // Interleaved rounds and medians: the machine is shared, and one slow moment must not decide.
    for (int round = 0; round < 7; ++round) {
        for (auto& road : roads) {
            const auto started = std::chrono::steady_clock::now();
            auto answer = post_json("/api/login", road.body);
            road.ms.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
            EXPECT_EQ(answer.status, 401u) << road.label;
            EXPECT_EQ(answer.body, "") << road.label;
        }
    }
    auto median = [](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    };
    const double reference = median(roads[0].ms);
    for (const auto& road : roads) {
        const double taken = median(road.ms);
        EXPECT_LE(std::abs(taken - reference), 0.2 * std::max(taken, reference))
            << road.label << ": " << taken << " ms against " << reference << " ms for a wrong password";
    }
}

} // namespace
} // namespace zelvo::test
