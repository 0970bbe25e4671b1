// The smallest case of the collusion simulation: two colluders among 10^4
// sessions of a two-hour film under every attack, every candidate scored by
// the real session function and scoring, must be named and leave every
// innocent session unnamed; and innocent scores drawn from the biases stay
// under the bound.
#include <gtest/gtest.h>

#include <cmath>

#include "support/CollusionSimulation.h"

namespace {

using quor::test::Attack;
using quor::test::AttackName;
using quor::test::CollusionSettings;
using quor::test::SimulateCollusion;

const Attack kAttacks[] = {Attack::Interleaving, Attack::Majority, Attack::Minority, Attack::Random,
                           Attack::Averaging};

CollusionSettings SmallestCase(Attack attack)
{
    CollusionSettings settings;
    settings.segments = 2400;
    settings.sessions = 10000;
    settings.colluders = 2;
    settings.attack = attack;
    settings.undecided = 0.05;
    settings.wrong = 0.005;
    settings.seed = 17 + static_cast<uint64_t>(attack);
    return settings;
}

TEST(CollusionSimulation, TwoColludersAreNamedUnderEveryAttackAndNoInnocentIs)
{
    for (const Attack attack : kAttacks) {
        SCOPED_TRACE(AttackName(attack));
        const auto outcome = SimulateCollusion(SmallestCase(attack));
        EXPECT_EQ(outcome.innocentsNamed, 0u);
        EXPECT_LT(outcome.bestInnocent, outcome.threshold);
        ASSERT_EQ(outcome.colluderScores.size(), 2u);
        EXPECT_EQ(outcome.colludersNamed, 2) << outcome.colluderScores[0] << " " << outcome.colluderScores[1]
                                             << " against " << outcome.threshold;
        // Averaging leaves mixtures wherever the two differ; the others none.
        if (attack == Attack::Averaging) {
            EXPECT_GT(outcome.mixtures, 300u);
        } else {
            EXPECT_EQ(outcome.mixtures, 0u);
        }
    }
}

TEST(CollusionSimulation, InnocentScoresStayUnderTheBound)
{
    for (const Attack attack : {Attack::Minority, Attack::Averaging}) {
        SCOPED_TRACE(AttackName(attack));
        CollusionSettings settings = SmallestCase(attack);
        settings.realInnocents = false;
        settings.sessions = 200000;
        const auto outcome = SimulateCollusion(settings);
        EXPECT_EQ(outcome.innocentsNamed, 0u);
        ASSERT_EQ(outcome.checkShares.size(), outcome.checkLevels.size());
        for (size_t k = 0; k < outcome.checkLevels.size(); ++k) {
            const double level = outcome.checkLevels[k];
            const double n = static_cast<double>(settings.sessions - 2);
            EXPECT_LE(outcome.checkShares[k], level + 5 * std::sqrt(level / n)) << "level " << level;
        }
    }
}

}  // namespace
