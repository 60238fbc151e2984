// The main cycle's rate against the number of zones, on this machine: the service watching the
// camera simulator (30 frames a second) with ZoneCount 3, then 10000, set by commands, in
// alternating rounds. Rates come from the main-cycle and pipeline-run counters of "/metrics"
// over a fixed time; the figures that count are the ratios printed at the end, from one run.
//
//   DW_BINARY_DIR=$PWD/build node bench/zone_count_cycles.mjs [SECONDS] [ROUNDS]
import { curl, liveCamera, Service, Sim, sleep, stopAll } from "../tests/e2e/support.mjs";

const seconds = Number(process.argv[2] ?? 5);
const rounds = Number(process.argv[3] ?? 2);

// The main cycles and the pipeline runs (one per frame) counted so far.
async function counters(service) {
    const metrics = (await curl(service.port, "/metrics")).body;
    const read = (name) => Number(metrics.match(new RegExp(`^${name} (\\d+)`, "m"))[1]);
    return { cycles: read("depthwatch_main_cycles_total"),
        runs: read("depthwatch_pipeline_runs_total") };
}

async function rate(service) {
    await sleep(1000); // the change settles: the file saved and read again
    const start = await counters(service);
    const startTime = Date.now();
    await sleep(seconds * 1000);
    const end = await counters(service);
    const elapsed = (Date.now() - startTime) / 1000;
    return { cycles: (end.cycles - start.cycles) / elapsed, runs: (end.runs - start.runs) / elapsed };
}

async function command(service, text) {
    const reply = (await curl(service.port, `/config?${text}`)).body;
    if (reply !== "OK") throw new Error(`${text}: ${reply}`);
}

const sim = await Sim.start();
const service = await Service.start({ config: { CONFIG: { ZoneCount: 3 },
    SENSOR_001: liveCamera(sim.port) } });
try {
    // Alternating, so that the load other programs put on the machine meanwhile falls on both.
    const totals = { 3: { cycles: 0, runs: 0 }, 10000: { cycles: 0, runs: 0 } };
    for (let round = 0; round < rounds; round++) {
        for (const count of [3, 10000]) {
            if (round > 0 || count !== 3) await command(service, `seti^CONFIG^ZoneCount^${count}`);
            const measured = await rate(service);
            console.log(`round ${round + 1}, ZoneCount ${count}: ${measured.cycles.toFixed(1)} ` +
                `main cycles, ${measured.runs.toFixed(1)} pipeline runs a second`);
            totals[count].cycles += measured.cycles;
            totals[count].runs += measured.runs;
        }
    }
    console.log(`ratio 10000 / 3: main cycles ` +
        `${(totals[10000].cycles / totals[3].cycles).toFixed(2)}, pipeline runs ` +
        `${(totals[10000].runs / totals[3].runs).toFixed(2)}`);
} finally {
    await stopAll(service, sim);
}
