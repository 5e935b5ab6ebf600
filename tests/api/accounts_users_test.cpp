// User management through the real backend: the rights of administrators and ordinary users,
// the body rules, and the database's refusals (a taken name, a user still named by other rows).
#include "api/accounts_fixture.hpp"

namespace zelvo::test {
namespace {

using nlohmann::json;

class AccountsUsers : public AccountsApi {
protected:
    void SetUp() override
    {
        AccountsApi::SetUp();
        // The tests below use this token for every call that needs the administrator role, and the
        // body rules run only after the administrator check passes.
        admin = login("admin", "lorvex58");
        auto created = post_json("/api/users/create", R"({"username":"bob","password":"bob-pw"})", admin);
        // A fatal failure inside SetUp makes gtest skip the test body, so no test runs with bob_id
        // still at 0 or bob's token empty.
        ASSERT_EQ(created.status, 200u) << created.body;
        // Bob's id is taken from the create answer rather than assumed, because the database
        // assigns it.
        bob_id = created.json().at("data").at("id");
        bob = login("bob", "bob-pw");
    }

    // Builds a user route from an id and an optional suffix, e.g. user_path(5, "/password") gives
    // "/api/users/5/password".
    std::string user_path(std::int64_t id, const char* tail = "") { return "/api/users/" + std::to_string(id) + tail; }

    std::string admin, bob;
    std::int64_t bob_id = 0;
};

// created_at is pushed back for admin only, so bob, created in SetUp, is the newer row and must
// come first.
TEST_F(AccountsUsers, ListShowsFourKeysNewestFirst)
{
    // created_at has whole seconds: date the rows apart so the order is certain.
    db().exec("UPDATE users SET created_at = '2020-01-01 00:00:00' WHERE username = 'admin'");
    auto answer = get("/api/users/list", admin);
    ASSERT_EQ(answer.status, 200u);
    // Searching the raw body rather than the parsed keys also catches a password field nested or
    // renamed with that word in it.
    EXPECT_EQ(answer.body.find("password"), std::string::npos);
    auto data = answer.json().at("data");
    ASSERT_EQ(data.size(), 2u);
    EXPECT_EQ(data[0].at("username"), "bob");
    EXPECT_EQ(data[0].at("id"), bob_id);
    EXPECT_EQ(data[0].at("role"), "user");
    // json::dump prints object keys in sorted order, so this one exact text checks all four fields
    // of the admin row, including id 1 from the fresh database.
    EXPECT_EQ(data[1].dump(), R"({"created_at":"2020-01-01 00:00:00","id":1,"role":"admin","username":"admin"})");
    for (const auto& user : data)
        EXPECT_EQ(user.size(), 4u);
}

TEST_F(AccountsUsers, EveryRouteRefusesACallerWithoutTheRight)
{
    struct Case {
        const char* method;
        std::string path;
        const char* body;
    };
    // Every path names user 1, the administrator, so any request wrongly let through would change,
    // delete or re-password admin, which the checks after the loop would show.
    const std::vector<Case> cases = {
        {"GET", "/api/users/list", nullptr},
        {"POST", "/api/users/create", R"({"username":"x","password":"y"})"},
        {"PUT", user_path(1), R"({"role":"user"})"},
        {"DELETE", user_path(1), nullptr},
        {"PUT", user_path(1, "/password"), R"({"password":"taken-over"})"},
    };
    for (const auto& c : cases) {
        // A null body becomes empty text, so send_json adds no Content-Type header for the GET and
        // DELETE cases.
        const std::string body = c.body ? c.body : "";
        auto unsigned_in = send_json(c.method, c.path, body, "");
        EXPECT_EQ(unsigned_in.status, 401u) << c.method << " " << c.path;
        auto ordinary = send_json(c.method, c.path, body, bob);
        // A refused ordinary user gets 403 with an empty body, not the JSON envelope of successful
        // answers.
        EXPECT_EQ(ordinary.status, 403u) << c.method << " " << c.path;
        EXPECT_EQ(ordinary.body, "") << c.method << " " << c.path;
    }
    // Nothing changed: admin still signs in with the old password, keeps the role, and no user x.
    EXPECT_EQ(get("/api/me", login("admin", "lorvex58")).json().at("data").at("role"), "admin");
    // Two rows are admin and bob; a wrongly accepted create of user x would make it 3.
    EXPECT_EQ(db().scalar("SELECT COUNT(*) FROM users"), "2");
}

TEST_F(AccountsUsers, AUserSetsTheirOwnPasswordAndTokensStay)
{
    // Bob changes his own password with his own token, which the previous test showed is not
    // allowed for other routes without the administrator role.
    auto changed = send_json("PUT", user_path(bob_id, "/password"), R"({"password":"new-bob-pw"})", bob);
    EXPECT_EQ(changed.status, 200u);
    EXPECT_EQ(changed.body, R"({"code":0,"message":"Password changed"})");
    // The token issued before the change still works, so changing a password does not end existing
    // sessions.
    EXPECT_EQ(get("/api/me", bob).status, 200u);
    EXPECT_EQ(post_json("/api/login", R"({"username":"bob","password":"bob-pw"})").status, 401u);
    login("bob", "new-bob-pw");

    // An administrator sets anyone's, also the empty text.
    EXPECT_EQ(send_json("PUT", user_path(bob_id, "/password"), R"({"password":""})", admin).status, 200u);
    // login fails the test unless the answer is 200, so this proves the empty password was stored
    // and accepted.
    login("bob", "");
}

TEST_F(AccountsUsers, BodyAndPathRules)
{
    struct Case {
        const char* label;
        const char* method;
        std::string path;
        std::string body;
        bool with_token;
        unsigned status;
    };
    // Rows sent without a token that still expect 400 show that the path and body are checked
    // before sign-in; the unknown-id rows show that touching no row still answers 200.
    const std::vector<Case> cases = {
        {"user_id not a number, no token", "DELETE", "/api/users/abc", "", false, 400},
        {"user_id too large", "DELETE", "/api/users/9223372036854775808", "", true, 400},
        {"username a number", "POST", "/api/users/create", R"({"username":5,"password":"p"})", true, 400},
        {"password missing", "POST", "/api/users/create", R"({"username":"dave"})", true, 400},
        {"body not an object", "POST", "/api/users/create", R"(["dave","p"])", true, 400},
        {"password not a string", "PUT", user_path(bob_id, "/password"), R"({"password":null})", true, 400},
        {"body not JSON", "PUT", user_path(bob_id), "{", false, 400},
        {"taken username", "POST", "/api/users/create", R"({"username":"bob","password":"p"})", true, 500},
        // bcrypt would stop at the NUL byte: such a password cannot be hashed, so nothing is stored.
        {"NUL in a new password", "POST", "/api/users/create", R"({"username":"nul","password":"a\u0000b"})", true,
         500},
        {"NUL in a changed password", "PUT", user_path(bob_id, "/password"), R"({"password":"bob-pw\u0000x"})", true,
         500},
        {"unknown id: role", "PUT", user_path(999), R"({"role":"admin"})", true, 200},
        {"unknown id: password", "PUT", user_path(999, "/password"), R"({"password":"p"})", true, 200},
        {"unknown id: delete", "DELETE", user_path(999), "", true, 200},
    };
    for (const auto& c : cases) {
        // with_token false sends no Authorization header at all.
        auto answer = send_json(c.method, c.path, c.body, c.with_token ? admin : "");
        EXPECT_EQ(answer.status, c.status) << c.label << ": " << answer.body;
        // Database and hashing failures answer 500 with an empty body, as the knowledge-base
        // delete test also expects.
        if (c.status == 500) {
            EXPECT_EQ(answer.body, "") << c.label;
        }
    }
    EXPECT_TRUE(send_json("DELETE", "/api/users/abc", "", "").body.starts_with("Invalid URL: ")) << "path text";
    // Still two users: neither the taken name nor the NUL password created a row.
    EXPECT_EQ(db().scalar("SELECT COUNT(*) FROM users"), "2");
    // The stored hash still has the bcrypt 2b prefix with cost 12, and the login below uses the
    // original password, so the refused NUL change left bob's hash unchanged.
    EXPECT_EQ(db().scalar("SELECT password_hash LIKE '$2b$12$%' FROM users WHERE username = 'bob'"), "1");
    login("bob", "bob-pw");
}

TEST_F(AccountsUsers, RolesAreFreeTextAndApplyFromTheNextRequest)
{
    // A null role is treated as absent and stored as the default "user".
    auto created = post_json("/api/users/create", R"({"username":"erin","password":"p","role":null})", admin);
    ASSERT_EQ(created.status, 200u);
    EXPECT_EQ(db().scalar("SELECT role FROM users WHERE username = 'erin'"), "user");

    // "+id" names the same user.
    auto promoted = send_json("PUT", "/api/users/+" + std::to_string(bob_id), R"({"role":"admin"})", admin);
    EXPECT_EQ(promoted.body, R"({"code":0,"message":"User updated"})");
    // Bob's token from before the promotion now reaches the admin-only list, so the role is read
    // from the database on each request, not from the token.
    EXPECT_EQ(get("/api/users/list", bob).status, 200u);

    // Roles are compared case-sensitively: "Admin" is stored as given but does not grant the
    // administrator rights.
    EXPECT_EQ(send_json("PUT", user_path(bob_id), R"({"role":"Admin"})", admin).status, 200u);
    EXPECT_EQ(db().scalar("SELECT role FROM users WHERE id = " + std::to_string(bob_id)), "Admin");
    EXPECT_EQ(get("/api/users/list", bob).status, 403u);

    // No "role" makes an ordinary user; an administrator may demote themselves.
    EXPECT_EQ(send_json("PUT", user_path(1), "{}", admin).status, 200u);
    EXPECT_EQ(get("/api/me", admin).json().at("data").at("role"), "user");
    EXPECT_EQ(get("/api/users/list", admin).status, 403u);
}

TEST_F(AccountsUsers, DeletingAUserWhomAKnowledgeBaseNamesFails)
{
    // The row is written straight into the database so that bob is named as an owner without going
    // through the knowledge-base API.
    db().exec("INSERT INTO knowledge_bases (id, name, description, owner_id) VALUES ('kb-1', 'kb', '', " +
              std::to_string(bob_id) + ")");
    auto refused = send_json("DELETE", user_path(bob_id), "", admin);
    // The owner reference makes the delete fail with 500 and an empty body, and bob's token keeps
    // working.
    EXPECT_EQ(refused.status, 500u);
    EXPECT_EQ(refused.body, "");
    EXPECT_EQ(get("/api/me", bob).status, 200u);

    // Once the referencing row is gone, the same delete succeeds, after which both bob's token and
    // his password stop working.
    db().exec("DELETE FROM knowledge_bases WHERE id = 'kb-1'");
    auto deleted = send_json("DELETE", user_path(bob_id), "", admin);
    EXPECT_EQ(deleted.body, R"({"code":0,"message":"User deleted"})");
    EXPECT_EQ(get("/api/me", bob).status, 401u);
    EXPECT_EQ(post_json("/api/login", R"({"username":"bob","password":"bob-pw"})").status, 401u);
}

} // namespace
} // namespace zelvo::test
