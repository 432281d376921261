#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app_fixture.h"
#include "expected_guide.h"
#include "core/platform.h"

namespace plovarin {
namespace {

using test::AppFixture;
using test::HeldPort;

constexpr std::uint16_t FIRST_PORT = 5000;

// The program's own ports, 5000 and the nine after it, held here as other programs would hold
// them. Tests of this kind wait for one another (and for anything else on the machine using
// those ports) rather than collide.
class PortFallback : public AppFixture {
protected:
    // Holds the first `held` ports and checks that the one after them is free; waits, within a
    // generous limit, while another test or program is in the way.
    bool hold_first_ports(int held) {
        return test::eventually(
            [&] {
                if (!range_lock || !range_lock->held())
                    range_lock = std::make_unique<platform::InstanceLock>("plovarin-test-ports-5000-5009");
                if (!range_lock->held()) return false;
                holders.clear();
                for (int i = 0; i < held; ++i) {
                    holders.push_back(std::make_unique<HeldPort>(static_cast<std::uint16_t>(FIRST_PORT + i)));
                    if (!holders.back()->held()) return false;
                }
                return held >= 10 || platform::try_tcp_listen("127.0.0.1", FIRST_PORT + held).listened;
            },
            std::chrono::minutes(5), [] { std::this_thread::sleep_for(std::chrono::milliseconds(500)); });
    }

    TavrikApp& start_on_the_real_ports() {
        return start([](AppEnvironment& env) {
            env.port = AppEnvironment().port;
            env.spare_ports = AppEnvironment().spare_ports;
        });
    }

    // The guide of a help window opened now.
    std::string help_guide(TavrikApp& a) {
        QWidget* help = a.show_help_window();
        auto* text = help->findChild<QPlainTextEdit*>("help_text");
        const std::string guide = text ? text->toPlainText().toStdString() : std::string();
        help->close();
        return guide;
    }

    std::unique_ptr<platform::InstanceLock> range_lock;
    std::vector<std::unique_ptr<HeldPort>> holders;
};

TEST_F(PortFallback, TheProgramAsksFor5000ThenTheNineAfterIt) {
    const AppEnvironment env;
    EXPECT_EQ(env.port, 5000);
    EXPECT_EQ(env.spare_ports, 9u);
}

TEST_F(PortFallback, OnPort5000TheHelpShowsTheGuideExactly) {
    ASSERT_TRUE(hold_first_ports(0)) << "port 5000 is not free";
    TavrikApp& a = start_on_the_real_ports();
    ASSERT_EQ(a.listening_port(), 5000);
    EXPECT_EQ(help_guide(a), std::string(test::EXPECTED_GUIDE));
}

TEST_F(PortFallback, TakenPortsMoveTheServerToTheNextFreeOneAndTheLinkFollows) {
    ASSERT_TRUE(hold_first_ports(2)) << "ports 5000 and 5001 could not be held with 5002 free";
    TavrikApp& a = start_on_the_real_ports();

    EXPECT_EQ(a.listening_port(), 5002);
    EXPECT_EQ(a.port, 5002);
    const std::string url = "http://" + a.local_ip + ":5002/?token=" + a.token;
    EXPECT_EQ(a.url_var->text().toStdString(), url);
    EXPECT_FALSE(a.qr_image_label->pixmap().isNull());
    EXPECT_EQ(messages(1),
              (std::vector<std::string>{
                  "Serveur démarré sur http://" + a.local_ip + ":5002",
                  "Le port 5000 est déjà utilisé par un autre programme : Plovarin écoute sur le port 5002. "
                  "Pour l'utiliser depuis l'extérieur, redirigez le port 5002 (TCP) de votre Box vers ce PC.",
              }));
    // The phone reaches the page there.
    EXPECT_EQ(test::http_get("http://127.0.0.1:5002/?token=" + a.token).status, 200);
    a.update_status_loop();
    EXPECT_EQ(a.status_led->property("state").toString().toStdString(), "waiting");
    // The help's router rule and firewall tip name the port the phone really reaches.
    const std::string guide = help_guide(a);
    EXPECT_EQ(guide, test::expected_guide(5002));
    EXPECT_NE(guide.find("  - Port externe : 5002\n  - Port interne : 5002\n"), std::string::npos);
    EXPECT_NE(guide.find("connexions sur le port 5002\n"), std::string::npos);
    EXPECT_EQ(guide.find("5000"), std::string::npos);
}

TEST_F(PortFallback, NoFreePortIsSaidPlainlyAndTheLightIsNotWaiting) {
    ASSERT_TRUE(hold_first_ports(10)) << "ports 5000 to 5009 could not be held";
    TavrikApp& a = start_on_the_real_ports();

    EXPECT_EQ(a.listening_port(), 0);
    EXPECT_FALSE(a.state.snapshot().server_running);
    // Nothing says the server waits for connections: it never listened.
    EXPECT_EQ(messages(0),
              std::vector<std::string>{
                  "⚠️ Le serveur n'a pas pu démarrer : les ports 5000 à 5009 sont tous déjà utilisés par "
                  "d'autres programmes, aucun téléphone ne peut se connecter. Fermez l'un de ces "
                  "programmes puis redémarrez Plovarin."});
    EXPECT_TRUE(a.qr_image_label->pixmap().isNull());
    EXPECT_EQ(a.qr_image_label->text().toStdString(), "Serveur non démarré\n\nAucun port libre\nde 5000 à 5009");
    EXPECT_TRUE(a.url_var->text().isEmpty());
    EXPECT_EQ(a.url_var->placeholderText().toStdString(), "Serveur non démarré : aucun port libre de 5000 à 5009");
    for (int tick = 0; tick < 2; ++tick) {
        EXPECT_EQ(a.status_led->property("state").toString().toStdString(), "stopped");
        EXPECT_EQ(a.status_text->text().toStdString(), "Statut: Serveur arrêté");
        a.update_status_loop();
    }
}

}  // namespace
}  // namespace plovarin
