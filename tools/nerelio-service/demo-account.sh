# The demo account the stand-in service creates, sourced by run-service.sh and scripts/run.sh so
# that both create and print the same one. The environment overrides either value.
export NERELIO_DEMO_EMAIL=${NERELIO_DEMO_EMAIL:-demo@nerelio.test}
export NERELIO_DEMO_PASSWORD=${NERELIO_DEMO_PASSWORD:-Coral-Reef-42}
