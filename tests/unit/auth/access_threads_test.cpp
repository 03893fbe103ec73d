// Rules replaced while workers apply them: the statistics set of an old rule lives until the last
// connection that was admitted by it (holding its client's set, which holds the rule's) lets go.
#include "auth/access.h"
#include "auth/passwordcache.h"
#include "logging/stats.h"
#include "pipeline/connection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

std::shared_ptr<const AccessRules> make_rules(int generation) {
    auto rules = std::make_shared<AccessRules>();
    Access rule;
    rule.comment = "generation " + std::to_string(generation);
    rules->allow.push_back(rule);
    return rules;
}

TEST(AccessThreads, RulesReplacedWhileConnectionsHoldTheirStatistics) {
    std::mutex lock;
    std::shared_ptr<const AccessRules> current = make_rules(0);
    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; t++) {
        workers.emplace_back([&] {
            CONNECTION_T c;
            c.client_ip = "10.0.0.1";
            while (!stop.load()) {
                std::shared_ptr<const AccessRules> rules;
                {
                    std::lock_guard guard(lock);
                    rules = current;
                }
                AccessSection::setup(&c, rules->allow.front(), c.client_ip);
                statincr_httprequests(c.atom);
                c.username.clear();
            }
            stats_release(c.atom);
            c.atom = nullptr;
        });
    }
    for (int generation = 1; generation <= 200; generation++) {
        std::shared_ptr<const AccessRules> next = make_rules(generation);
        std::lock_guard guard(lock);
        current = std::move(next);
    }
    stop = true;
    for (std::thread &w : workers)
        w.join();
    // Only the rule and its client's set (kept by the rule's table, when a worker applied this
    // last generation before stopping) hold the rule's set again.
    const Access &last = current->allow.front();
    EXPECT_LE(last.clients->size(), 1u);
    EXPECT_EQ(last.stats->Count(), 1 + static_cast<int>(last.clients->size()));
}

TEST(AccessThreads, PasswordCacheReadersWritersAndExpiry) {
    password_cache_reset_for_test();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([t] {
            std::string user = "user" + std::to_string(t % 2);
            for (int i = 0; i < 2000; i++) {
                std::string password = "pw" + std::to_string(i % 7);
                if (check_password_cache(user, password) == 0)
                    update_password_cache(user, password, i % 2 ? PASSWORD_ACCEPTED : PASSWORD_REJECTED);
                if (i % 500 == 0)
                    password_cache_clean(nullptr);
                if (i % 700 == 0)
                    password_cache_user_flush(user);
            }
        });
    }
    for (std::thread &t : threads)
        t.join();
    password_cache_stop();
}

} // namespace
