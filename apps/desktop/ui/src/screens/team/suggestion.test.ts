import { changeKey, selections } from "./suggestion";

describe("a suggestion's selection", () => {
  const changes = [
    { worker_id: "w2", field: "model", before: "a", after: "b", selected: true },
    { worker_id: "w2", field: "effort", before: "low", after: "high", selected: true },
    { worker_id: "w7", field: "*", before: null, after: {}, selected: true },
    { worker_id: "w4", field: "remove", before: {}, after: null, selected: false },
  ];

  it("groups the picked changes by worker, a new worker as * and a dropped one as remove", () => {
    const all = new Set(changes.map(changeKey));
    expect(selections(changes, all)).toEqual([
      { worker_id: "w2", fields: ["model", "effort"], sections: [], remove: false },
      { worker_id: "w7", fields: ["*"], sections: [], remove: false },
      { worker_id: "w4", fields: [], sections: [], remove: true },
    ]);
  });

  it("leaves out what is not picked", () => {
    expect(selections(changes, new Set([changeKey(changes[1]!)]))).toEqual([
      { worker_id: "w2", fields: ["effort"], sections: [], remove: false },
    ]);
    expect(selections(changes, new Set())).toEqual([]);
  });
});
