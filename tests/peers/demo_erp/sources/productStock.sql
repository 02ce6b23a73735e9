SELECT g.goods_code AS sourceGoodsCode,
       b.batch_no AS batchNo,
       b.production_date AS productionDate,
       b.valid_until AS validUntil,
       CAST(SUM(s.qty) AS SIGNED) AS stockQty
FROM stock_lot s
JOIN goods g ON g.goods_id = s.goods_id
JOIN goods_batch b ON b.goods_id = s.goods_id AND b.batch_no = s.batch_no
WHERE g.online_flag = 1 AND s.qty > 0
GROUP BY g.goods_code, b.batch_no, b.production_date, b.valid_until
