// A tick that meets a stop request releases the cards and ends the process
// with 0, and does nothing else: no harvest, no restart, no publication.
#include <sys/wait.h>
#include <unistd.h>

#include "app/cards.h"
#include "app/process.h"
#include "card/BissCard.h"
#include "platform/machine_link.h"
#include "tests/app/machine_fixture.h"

namespace e2e {
namespace {

class StopTick : public MachineTest {};

TEST_F(StopTick, ReleasesAndEndsWithoutHarvestRestartOrPublication) {
    StartMachine(TwoCardMachine());
    setenv("RTSIM_MACHINE", machine_->name().c_str(), 1);
    rtplatform::DetachMachine();
    MakeBlock();
    g_pSharedData = block_->data();
    BringUpCards();

    // Park both engines and mark the length register: a restart would
    // program it anew (120), a harvest or publication would show elsewhere.
    for (BissCard* card : {&g_Card0, &g_Card1}) {
        card->m_pdwBar[1][0x48 / 4] = 0;           // engine stopped
        card->m_pdwBar[1][0x0C / 4] = 0xDEAD;      // length marker
        card->m_pdwBar[1][0x04 / 4] = 1;           // complete: a harvest would not wait
    }
    BlockStore(block_->data()->dwStopFlag, 2u);

    const pid_t pid = fork();
    if (pid == 0) {
        TimerHandler(nullptr);
        _exit(99);  // TimerHandler must not return from a stop tick
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    for (BissCard* card : {&g_Card0, &g_Card1}) {
        EXPECT_EQ(card->m_pdwBar[1][0x0C / 4], 0xDEADu) << "the stop tick restarted a card";
        EXPECT_EQ(card->m_pdwBar[1][0x48 / 4], 0u);
    }
    for (int k = 0; k < 5; ++k) {
        EXPECT_EQ(block_->data()->dAngle[0][k], -1.0);
        EXPECT_EQ(block_->data()->dTime[1][k], -2.0);
        EXPECT_EQ(block_->data()->nChannelError[k], 7);
    }
    EXPECT_EQ(block_->data()->dwStopFlag, 2u);
    ExpectUntouchedBytes();
    g_pSharedData = nullptr;
}

}  // namespace
}  // namespace e2e
